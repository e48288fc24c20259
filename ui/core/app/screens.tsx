import {
  lazy,
  Suspense,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentType,
  type LazyExoticComponent,
} from "react";
import { focusWhenNothingHasFocus, ModuleBoundary } from "./ModuleBoundary";
import { navLabel, type PageKey } from "./nav";
import { LOADING_TEXT } from "./ShellFrame";

export { LOADING_TEXT };

type ScreenModule = { default: ComponentType };

// Each screen is its own module, fetched the first time it is shown.
const LOADERS: Record<PageKey, () => Promise<ScreenModule>> = {
  ledger: () => import("../../screens/ledger/LedgerPage"),
  elevators: () => import("../../screens/elevators/ElevatorsPage"),
  inspection: () => import("../../screens/inspection/InspectionPage"),
  settings: () => import("../../screens/settings/SettingsPanel"),
};

// A lazy component keeps its first outcome, a failed fetch included; a retry
// gets a new one, which imports afresh.
const screens = new Map<PageKey, LazyExoticComponent<ComponentType>>();

function screenOf(page: PageKey, fresh = false): LazyExoticComponent<ComponentType> {
  let screen = screens.get(page);
  if (!screen || fresh) {
    screen = lazy(LOADERS[page]);
    screens.set(page, screen);
  }
  return screen;
}

export function ScreenView({ page }: { page: PageKey }) {
  const [attempt, setAttempt] = useState(0);
  const Screen = screenOf(page);
  return (
    <div className="screen-view">
      <ModuleBoundary
        key={`${page}:${attempt}`}
        what={`「${navLabel(page)}」`}
        onRetry={() => {
          screenOf(page, true);
          setAttempt((n) => n + 1);
        }}
      >
        <Suspense
          fallback={
            <div className="page-subtitle" role="status" data-screen-loading="">
              {LOADING_TEXT}
            </div>
          }
        >
          <Screen />
          <HeadingFocus />
        </Suspense>
      </ModuleBoundary>
    </div>
  );
}

/**
 * Drawn with the screen once its module is there. When the screen arrives
 * after a login or at start, the element that had focus is gone; focus then
 * goes to the screen's main heading, which a screen reader reads out.
 */
function HeadingFocus() {
  const marker = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const heading = marker.current?.closest(".screen-view")?.querySelector<HTMLElement>("h1");
    if (!heading) return;
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    focusWhenNothingHasFocus(heading);
  }, []);
  return <span ref={marker} hidden />;
}
