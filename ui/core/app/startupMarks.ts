import { useLayoutEffect } from "react";

/**
 * Start-up milestones as User Timing marks named "vqr:<name>"; the shell's
 * benchmark collects them to show where the time to the first frame goes.
 */
export function markStartup(name: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.mark(`vqr:${name}`);
}

let firstRenderMarked = false;

/**
 * Marks "vqr:first-render" when the first screen has been committed to the
 * document, before it is painted. Placed beside each screen that can come
 * first; only the page's first commit counts.
 */
export function FirstRenderMark(): null {
  useLayoutEffect(() => {
    if (firstRenderMarked) return;
    firstRenderMarked = true;
    markStartup("first-render");
  }, []);
  return null;
}
