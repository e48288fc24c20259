import { EDITABLE_LEDGER_FIELDS, type LedgerRow } from "../records";

/** The version the server gave a committed row, when its reply names one. */
export function committedVersion(reply: unknown, id: string): string | null {
  const applied = (reply as { applied?: unknown } | null)?.applied;
  if (!Array.isArray(applied)) return null;
  for (const item of applied) {
    const entry = item as { id?: unknown; version?: unknown } | null;
    if (entry?.id === id && typeof entry.version === "string") return entry.version;
  }
  return null;
}

/** The version of a row in an upsert reply ({rows: [...]}), when it names one. */
export function savedVersion(reply: unknown, id: string): string | null {
  const rows = (reply as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return null;
  return committedVersion({ applied: rows }, id);
}

/**
 * The row a field save's reply gives, when it is this row whole with its
 * version: then the server's content at that version is known. A reply with
 * only some fields, or without a version, tells nothing about the rest of
 * the row, and its version must not be paired with the page's older copy.
 */
export function savedRow(reply: unknown, id: string): LedgerRow | null {
  if (typeof reply !== "object" || reply === null) return null;
  const row = reply as Record<string, unknown>;
  if (row.id !== id || typeof row.version !== "string") return null;
  const whole = [...EDITABLE_LEDGER_FIELDS, "company", "bizNo"].every((key) => key in row);
  return whole ? (structuredClone(row) as unknown as LedgerRow) : null;
}
