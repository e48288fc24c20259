import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import type { PageKey } from "./nav";

// Each screen is its own module, fetched the first time it is shown.
const SCREENS: Record<PageKey, LazyExoticComponent<ComponentType>> = {
  ledger: lazy(() => import("../../screens/ledger/LedgerPage")),
  elevators: lazy(() => import("../../screens/elevators/ElevatorsPage")),
  inspection: lazy(() => import("../../screens/inspection/InspectionPage")),
  settings: lazy(() => import("../../screens/settings/SettingsPanel")),
};

export const LOADING_TEXT = "加载中…";

export function ScreenView({ page }: { page: PageKey }) {
  const Screen = SCREENS[page];
  return (
    <Suspense
      fallback={
        <div className="page-subtitle" data-screen-loading="">
          {LOADING_TEXT}
        </div>
      }
    >
      <Screen />
    </Suspense>
  );
}
