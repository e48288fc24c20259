/** Asks the workbench to show the ledger and open one row's panel. */
export const OPEN_ROW_EVENT = "vqr:open-row";

let wanted: string | null = null;

/**
 * The row the agent asked to open, kept until the ledger takes it: the
 * ledger may not be shown yet, or its rows not loaded.
 */
export function requestOpenRow(id: string): void {
  wanted = id;
  window.dispatchEvent(new CustomEvent(OPEN_ROW_EVENT, { detail: id }));
}

/** The row asked for, while it is `available`; it is then no longer asked for. */
export function takeOpenRow(available: (id: string) => boolean): string | null {
  if (wanted === null || !available(wanted)) return null;
  const id = wanted;
  wanted = null;
  return id;
}
