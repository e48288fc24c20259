import { useCallback, useEffect, useRef, type RefObject } from "react";

/**
 * Focus after the edit panel closes. The panel gives focus back to the row it
 * was opened from; when a reload while it was open removed that row, focus
 * goes to the row now in its place (or the last one), or to the table.
 */
export function useRowRefocus(selected: unknown): {
  table: RefObject<HTMLTableElement | null>;
  openedAt: (index: number) => void;
} {
  const table = useRef<HTMLTableElement>(null);
  const index = useRef<number | null>(null);

  // Runs after the panel's own hand-back, which happens as it closes.
  useEffect(() => {
    if (selected !== null || index.current === null) return;
    const at = index.current;
    index.current = null;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const rows = table.current?.querySelectorAll<HTMLElement>("tbody tr[data-row-id]");
    const target = rows?.length ? rows[Math.min(at, rows.length - 1)] : table.current;
    if (target && !target.hasAttribute("tabindex")) target.tabIndex = -1;
    target?.focus();
  }, [selected]);

  // The same function on every render, so that the rows need not redraw.
  const openedAt = useCallback((at: number) => {
    index.current = at;
  }, []);
  return { table, openedAt };
}
