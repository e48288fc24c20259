import { EDITABLE_LEDGER_FIELDS, type LedgerRow } from "../records";
import { versionText } from "./outbox/versionText";

/**
 * What a commit's reply proves about one entry: whether it names the entry
 * (by its number, or by its row when it gives no numbers) as applied, and
 * the version it gave the row.
 */
export function commitProof(
  reply: unknown,
  seq: number,
  id: string,
): { applied: boolean; version: string | null } {
  const applied = (reply as { applied?: unknown } | null)?.applied;
  if (!Array.isArray(applied)) return { applied: false, version: null };
  for (const item of applied) {
    const entry = item as { seq?: unknown; id?: unknown; version?: unknown } | null;
    if (typeof entry !== "object" || entry === null) continue;
    const named = entry.seq === undefined ? entry.id === id : Number(entry.seq) === seq;
    if (named && (entry.id === undefined || entry.id === id)) {
      return { applied: true, version: versionText(entry.version) };
    }
  }
  return { applied: false, version: null };
}

/** The version of a row in an upsert reply ({rows: [...]}), when it names one. */
export function savedVersion(reply: unknown, id: string): string | null {
  const rows = (reply as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return null;
  for (const item of rows) {
    const row = item as { id?: unknown; version?: unknown } | null;
    if (row?.id === id) return versionText(row.version);
  }
  return null;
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
  const version = versionText(row.version);
  if (row.id !== id || version === null) return null;
  const whole = [...EDITABLE_LEDGER_FIELDS, "company", "bizNo"].every((key) => key in row);
  return whole ? ({ ...structuredClone(row), version } as unknown as LedgerRow) : null;
}

/** A list reply's rows with their versions as text. */
export function rowsWithTextVersions(rows: readonly LedgerRow[]): LedgerRow[] {
  return rows.map((row) => {
    const version = versionText((row as { version?: unknown }).version);
    return version === null || version === row.version ? row : { ...row, version };
  });
}
