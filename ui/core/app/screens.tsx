import { useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import { focusWhenNothingHasFocus, ModuleBoundary } from "./ModuleBoundary";
import { navLabel, NAV_ITEMS, type PageKey } from "./nav";
import { LOADING_TEXT } from "./ShellFrame";

export { LOADING_TEXT };

type ScreenModule = { default: ComponentType };

// Each screen is its own module. The workbench fetches them all in idle time
// once it is shown, so that a first visit finds its module there.
const LOADERS: Record<PageKey, () => Promise<ScreenModule>> = {
  ledger: () => import("../../screens/ledger/LedgerPage"),
  elevators: () => import("../../screens/elevators/ElevatorsPage"),
  inspection: () => import("../../screens/inspection/InspectionPage"),
  settings: () => import("../../screens/settings/SettingsPanel"),
};

type Load =
  | { state: "loading"; done: Promise<void> }
  | { state: "loaded"; screen: ComponentType }
  | { state: "failed"; error: unknown };

// A screen's load keeps its outcome, a failure included, until a retry
// starts a new one, which imports afresh. A failed load nobody has shown is
// forgotten, so that the visit tries again itself.
const loads = new Map<PageKey, Load>();

function load(page: PageKey, fresh = false): Load {
  const known = loads.get(page);
  if (known && !fresh) return known;
  const done = LOADERS[page]().then(
    (module) => void loads.set(page, { state: "loaded", screen: module.default }),
    (error: unknown) => void loads.set(page, { state: "failed", error }),
  );
  const started: Load = { state: "loading", done };
  loads.set(page, started);
  return started;
}

/** Fetches the modules of every screen, one after another, while the page is idle. */
export function preloadScreens(): () => void {
  let cancelled = false;
  let handle = 0;
  const idle = (fn: () => void) =>
    typeof requestIdleCallback === "function"
      ? requestIdleCallback(fn, { timeout: 1000 })
      : window.setTimeout(fn, 50);
  const next = (index: number) => {
    if (cancelled || index >= NAV_ITEMS.length) return;
    handle = idle(() => {
      const page = NAV_ITEMS[index].key;
      const started = load(page);
      const after = started.state === "loading" ? started.done : Promise.resolve();
      void after.then(() => {
        const outcome = loads.get(page);
        if (outcome?.state === "failed" && !shown.has(page)) loads.delete(page);
        next(index + 1);
      });
    });
  };
  next(0);
  return () => {
    cancelled = true;
    if (typeof cancelIdleCallback === "function") cancelIdleCallback(handle);
    else window.clearTimeout(handle);
  };
}

// Screens whose load outcome has been drawn: their failure stays until a retry.
const shown = new Set<PageKey>();

/**
 * The screen's module without React's Suspense: a fallback shown by Suspense
 * holds the content back for a while after it appeared, which would make a
 * first visit wait on a timer instead of on the module.
 */
function useScreen(page: PageKey, attempt: number): ComponentType | null {
  const [, redraw] = useState(0);
  const current = load(page, false);
  shown.add(page);
  useEffect(() => {
    if (current.state !== "loading") return;
    let live = true;
    void current.done.then(() => live && redraw((n) => n + 1));
    return () => {
      live = false;
    };
  }, [current, attempt]);
  if (current.state === "failed") throw current.error;
  return current.state === "loaded" ? current.screen : null;
}

export function ScreenView({ page }: { page: PageKey }) {
  const [attempt, setAttempt] = useState(0);
  return (
    <div className="screen-view">
      <ModuleBoundary
        key={`${page}:${attempt}`}
        what={`「${navLabel(page)}」`}
        onRetry={() => {
          load(page, true);
          setAttempt((n) => n + 1);
        }}
      >
        <ScreenContent page={page} attempt={attempt} />
      </ModuleBoundary>
    </div>
  );
}

function ScreenContent({ page, attempt }: { page: PageKey; attempt: number }) {
  const Screen = useScreen(page, attempt);
  if (!Screen) {
    return (
      <div className="page-subtitle" role="status" data-screen-loading="">
        {LOADING_TEXT}
      </div>
    );
  }
  return (
    <>
      <Screen />
      <HeadingFocus />
    </>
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
