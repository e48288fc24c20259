import type { LedgerRow, RowSyncStatus } from "../../core/records";
import type { BadgeVariant } from "../../kit";

/** Every request of the ledger asks for this many rows. */
export const LEDGER_PAGE_SIZE = 2;

const SEARCHED_FIELDS = [
  "company",
  "bizNo",
  "owner",
  "businessOwner",
  "maintenanceCompany",
] as const satisfies readonly (keyof LedgerRow)[];

/** The loaded rows that match the search text, in load order; all rows for an empty search. */
export function rowsInView(rows: LedgerRow[], search: string): LedgerRow[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return rows;
  return rows.filter((row) =>
    SEARCHED_FIELDS.some((field) => {
      const value = row[field];
      return (
        value !== null &&
        value !== undefined &&
        value !== "" &&
        String(value).toLowerCase().includes(needle)
      );
    }),
  );
}

export interface LedgerTotals {
  count: number;
  elevators: number;
  totalAmount: number;
}

export function ledgerTotals(rows: LedgerRow[]): LedgerTotals {
  return {
    count: rows.length,
    elevators: rows.reduce((sum, row) => sum + (row.elevators || 0), 0),
    totalAmount: rows.reduce((sum, row) => sum + (row.totalAmount || 0), 0),
  };
}

export const SYNC_BADGES: Record<RowSyncStatus, { variant: BadgeVariant; text: string }> = {
  conflict: { variant: "destructive", text: "冲突" },
  stuck: { variant: "destructive", text: "需要处理" },
  pending: { variant: "warning", text: "待同步" },
  synced: { variant: "success", text: "已同步" },
};
