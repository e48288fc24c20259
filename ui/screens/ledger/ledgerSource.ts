import { apiClient } from "../../core/api";
import { keptLedger } from "../../core/copy";
import type { Page } from "../../core/query";
import type { LedgerRow } from "../../core/records";
import { selectShownRow, syncCoordinator, type QueueState } from "../../core/sync";
import { LEDGER_PAGE_SIZE } from "./ledgerView";

/**
 * Every page that arrives tells the coordinator what the server held when
 * it was asked for; a row the page wrote since stays as the page knows it.
 */
async function fetchLedgerRows(cursor: string | null): Promise<Page<LedgerRow>> {
  const asked = syncCoordinator.listAsked();
  const reply = await apiClient.listLedgerRows({
    cursor: cursor ?? undefined,
    pageSize: LEDGER_PAGE_SIZE,
  });
  syncCoordinator.rememberServerRows(reply.rows, asked);
  return { items: reply.rows, next: reply.meta?.nextCursor ?? null };
}

/** The ledger's pages; the first shows the agent's copy when the server cannot be reached. */
export const fetchLedgerRowsOrCopy = keptLedger(fetchLedgerRows);

const byId = (a: LedgerRow, b: LedgerRow) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/**
 * The rows shown over the copy: every copied row and every row the agent's
 * waiting edits are about, each as the agent should see it (the freshest
 * row the page knows, with their edits on top), in id order as copied.
 */
export function rowsOverCopy(queue: QueueState, copied: readonly LedgerRow[]): LedgerRow[] {
  const rows = new Map<string, LedgerRow>();
  for (const row of copied) rows.set(row.id, row);
  const userId = queue.session?.userId;
  for (const e of queue.entries) {
    if (e.userId !== userId || e.op !== "upsert" || !e.base || rows.has(e.id)) continue;
    rows.set(e.id, e.base);
  }
  return [...rows.values()].sort(byId).map((row) => selectShownRow(queue, row));
}
