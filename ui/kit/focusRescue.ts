import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { collectFocusables, focusMainHeading } from "./focusTrap";

function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

/**
 * For a part of the page whose controls a redraw replaces (a banner whose
 * button changes with its line): when the focus was inside it and the
 * control holding it went away, the focus goes to the part's first control
 * now there, or to the page's main heading when the part is gone, instead of
 * falling to the page body. The focus counts as inside from the moment it
 * enters the part until it is placed, or the pointer goes down, elsewhere.
 */
export function useFocusRescue(containerRef: RefObject<HTMLElement | null>): void {
  const within = useRef(false);

  useEffect(() => {
    const inside = (target: EventTarget | null) =>
      target instanceof Node && !!containerRef.current?.contains(target);
    const onFocusIn = (event: FocusEvent) => {
      within.current = inside(event.target);
    };
    const onPointerDown = (event: PointerEvent) => {
      within.current = inside(event.target);
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown, true);
    };
  }, [containerRef]);

  // After every redraw: the one that removed the control, or the first one
  // after a control holding the focus was disabled and let it go.
  useLayoutEffect(() => {
    if (!within.current || !focusLost()) return;
    within.current = false;
    const container = containerRef.current;
    const target = container ? collectFocusables(container)[0] : undefined;
    if (target) target.focus();
    else focusMainHeading();
  });
}

/**
 * Before `leaving` (a notice, a row) is removed with the focus inside it:
 * the focus goes to the nearest control before it in `scope`, or after it
 * when there is none before, or to the main heading.
 */
export function moveFocusOutOf(leaving: HTMLElement, scope: HTMLElement): void {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !leaving.contains(active)) return;
  const all = collectFocusables(scope);
  const at = all.indexOf(active);
  const staying = (el: HTMLElement) => !leaving.contains(el);
  const before = all.slice(0, Math.max(at, 0)).filter(staying).at(-1);
  const after = all.slice(at + 1).find(staying);
  const target = before ?? after;
  if (target) target.focus();
  else focusMainHeading();
}

/**
 * The focus after a "load more" button: it is disabled while the next page
 * loads and gone after the last page, and either drops the focus to the page
 * body. When it fell, it goes to the first row that arrived, or back to the
 * button when none did. Rows are the table's focusable body rows.
 */
export function useLoadMoreFocus(
  table: RefObject<HTMLTableElement | null>,
  loading: boolean,
): { button: RefObject<HTMLButtonElement | null>; pressed: () => void } {
  const button = useRef<HTMLButtonElement>(null);
  const rowsBefore = useRef<number | null>(null);
  const rows = () => table.current?.querySelectorAll<HTMLElement>("tbody tr[tabindex]") ?? [];

  useLayoutEffect(() => {
    if (loading || rowsBefore.current === null) return;
    const from = rowsBefore.current;
    rowsBefore.current = null;
    if (!focusLost()) return;
    const now = rows();
    const target = now[from] ?? button.current ?? now[now.length - 1];
    if (target) target.focus();
    else focusMainHeading();
  }, [loading]);

  return {
    button,
    pressed: () => {
      rowsBefore.current = rows().length;
    },
  };
}
