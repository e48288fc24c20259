import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";

export const FOCUSABLE_SELECTOR =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function isDisplayed(el: Element, container: Element): boolean {
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (node instanceof HTMLElement && node.hidden) return false;
    if (getComputedStyle(node).display === "none") return false;
    if (node === container) break;
  }
  return true;
}

/** The container's focusables in document order, skipping those not laid out. */
export function collectFocusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter((el) =>
    isDisplayed(el, container),
  );
}

// The open traps, the newest last. Only the newest acts on keys: a panel
// opened over another keeps Tab and Escape to itself.
const openTraps: symbol[] = [];
const trapWatchers = new Set<() => void>();

function trapsChanged(): void {
  for (const watch of [...trapWatchers]) watch();
}

function watchTraps(watch: () => void): () => void {
  trapWatchers.add(watch);
  return () => trapWatchers.delete(watch);
}

/** How many dialogs and sheets hold the focus now; a redraw follows each change. */
function useOpenTrapCount(): number {
  return useSyncExternalStore(
    watchTraps,
    () => openTraps.length,
    () => 0,
  );
}

/**
 * Whether a dialog that was asked to open may show: once no other dialog or
 * sheet holds the focus, so that it never opens underneath one. Closing is
 * at once.
 */
export function useShownWhenFree(open: boolean): boolean {
  const traps = useOpenTrapCount();
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!open) setShown(false);
    else if (!shown && traps === 0) setShown(true);
  }, [open, shown, traps]);
  return shown;
}

/**
 * Where focus goes when the element that opened a panel is gone with it:
 * the page's main heading, made focusable for the purpose.
 */
export function focusMainHeading(): void {
  const heading = document.querySelector<HTMLElement>("main h1, h1");
  if (!heading) return;
  if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  heading.focus();
}

/**
 * Whether a key event is Tab or Shift+Tab. From a real keyboard the desktop
 * web view delivers Shift+Tab (the ISO_Left_Tab keysym) with the key
 * "Unidentified" and only the code "Tab", so both are looked at.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.code === "Tab";
}

/**
 * Keeps keyboard focus inside an open dialog or sheet panel. Focus is taken on
 * open and given back on close only: redraws of the open panel (for example
 * while the user types) must not move it, so the close operation and the
 * dismissable flag are read through a ref instead of re-running the effect.
 * Traps stack: only the newest open one handles Tab and Escape, so one
 * Escape closes one panel.
 */
export function useFocusTrap(
  containerRef: RefObject<HTMLElement | null>,
  open: boolean,
  onClose: () => void,
  dismissable: boolean,
): void {
  const latest = useRef({ onClose, dismissable });
  latest.current = { onClose, dismissable };

  useEffect(() => {
    const container = containerRef.current;
    if (!open || !container) return;
    const token = Symbol("focus trap");
    openTraps.push(token);
    trapsChanged();
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (collectFocusables(container)[0] ?? container).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (openTraps[openTraps.length - 1] !== token) return;
      if (event.key === "Escape") {
        if (!latest.current.dismissable) return;
        event.stopPropagation();
        latest.current.onClose();
        return;
      }
      if (!isTabKey(event)) return;
      const focusables = collectFocusables(container);
      event.preventDefault();
      if (focusables.length === 0) {
        container.focus();
        return;
      }
      const current = focusables.indexOf(document.activeElement as HTMLElement);
      const from = current < 0 ? 0 : current;
      const step = event.shiftKey ? -1 : 1;
      const next = (from + step + focusables.length) % focusables.length;
      focusables[next].focus();
    };

    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      openTraps.splice(openTraps.indexOf(token), 1);
      trapsChanged();
      if (previous && previous.isConnected) {
        previous.focus();
        return;
      }
      // The page below may place focus itself in its own effects (the ledger
      // gives it to the row now in a removed row's place); the main heading
      // is where it goes when nobody did.
      queueMicrotask(() => {
        const active = document.activeElement;
        if (!active || active === document.body || container.contains(active)) focusMainHeading();
      });
    };
  }, [open, containerRef]);
}
