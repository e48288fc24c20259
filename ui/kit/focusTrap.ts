import { useEffect, useRef, type RefObject } from "react";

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

/**
 * Keeps keyboard focus inside an open dialog or sheet panel. Focus is taken on
 * open and given back on close only: redraws of the open panel (for example
 * while the user types) must not move it, so the close operation and the
 * dismissable flag are read through a ref instead of re-running the effect.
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
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (collectFocusables(container)[0] ?? container).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        if (!latest.current.dismissable) return;
        event.stopPropagation();
        latest.current.onClose();
        return;
      }
      if (event.key !== "Tab") return;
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
      if (previous && previous.isConnected) previous.focus();
    };
  }, [open, containerRef]);
}
