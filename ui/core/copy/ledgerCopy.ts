import type { LedgerRow } from "../records";
import type { HostInvoke } from "./pageCopy";

/**
 * The agent's local copy of the ledger rows they have seen, row by row, with
 * when each was taken. Every row belongs to one agent and is read back only
 * for that agent; the cloud platform's password is never kept.
 */

/** A copied row and when it was taken (milliseconds since the epoch). */
export interface CopiedRow {
  row: LedgerRow;
  syncedAt: number;
}

export interface LedgerCopy {
  /** Keeps the rows for the agent, each replacing its earlier copy. */
  put(userId: string, rows: readonly LedgerRow[]): Promise<void>;
  /** Removes the agent's copies of the rows. */
  remove(userId: string, ids: readonly string[]): Promise<void>;
  /** Every row copied for the agent, in ascending id order. */
  list(userId: string): Promise<CopiedRow[]>;
}

const isRow = (value: unknown): value is LedgerRow =>
  typeof value === "object" &&
  value !== null &&
  typeof (value as { id?: unknown }).id === "string" &&
  (value as { id: string }).id !== "";

/** As the host keeps it: no password, and a version as its text. */
function copiedForm(row: LedgerRow): LedgerRow {
  const kept = JSON.parse(JSON.stringify(row)) as Record<string, unknown>;
  delete kept.cloudPlatformPassword;
  if (typeof kept.version === "number") kept.version = String(kept.version);
  return kept as unknown as LedgerRow;
}

/** The copy for the browser preview, for the page's life. */
export class MemoryLedgerCopy implements LedgerCopy {
  readonly #rows = new Map<string, Map<string, CopiedRow>>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  async put(userId: string, rows: readonly LedgerRow[]): Promise<void> {
    if (!rows.every(isRow)) throw new TypeError("台账行缺少编号");
    let own = this.#rows.get(userId);
    if (!own) this.#rows.set(userId, (own = new Map()));
    const at = this.now();
    for (const row of rows) own.set(row.id, { row: copiedForm(row), syncedAt: at });
  }

  async remove(userId: string, ids: readonly string[]): Promise<void> {
    const own = this.#rows.get(userId);
    for (const id of ids) own?.delete(id);
  }

  async list(userId: string): Promise<CopiedRow[]> {
    const own = this.#rows.get(userId);
    if (!own) return [];
    return [...own.keys()]
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
      .map((id) => structuredClone(own.get(id)!));
  }
}

/**
 * The copy in the agent's own store file (`mirror_rows`), through the host's
 * commands; each call waits for the store to be open first.
 */
export class NativeLedgerCopy implements LedgerCopy {
  constructor(
    private readonly invoke: HostInvoke,
    private readonly ready: () => Promise<void>,
  ) {}

  async put(userId: string, rows: readonly LedgerRow[]): Promise<void> {
    if (rows.length === 0) return;
    await this.ready();
    await this.invoke("mirror_put_rows", { userId, rows });
  }

  async remove(userId: string, ids: readonly string[]): Promise<void> {
    if (ids.length === 0) return;
    await this.ready();
    await this.invoke("mirror_delete_rows", { userId, ids });
  }

  async list(userId: string): Promise<CopiedRow[]> {
    await this.ready();
    const reply = await this.invoke("mirror_list_rows", { userId });
    if (!Array.isArray(reply)) return [];
    const rows: CopiedRow[] = [];
    for (const item of reply as Array<Partial<CopiedRow> | null>) {
      // A damaged row costs only itself.
      if (!item || !isRow(item.row)) continue;
      if (typeof item.syncedAt !== "number" || !Number.isFinite(item.syncedAt)) continue;
      rows.push({ row: item.row, syncedAt: item.syncedAt });
    }
    return rows;
  }
}
