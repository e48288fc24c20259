import type { Page } from "../query";
import type { LedgerRow } from "../records";
import { selectKnownRow, type QueueState } from "../sync/queueState";
import type { CopyOwner } from "./listCopy";
import type { LedgerCopy } from "./ledgerCopy";

/** The least time between two puts of learnt rows. */
export const PUT_SPACING_MS = 100;

/** What the keeper needs of the coordinator: its rows, and a way to seed them from the copy. */
export interface KeptQueue {
  snapshot(): QueueState;
  subscribe(listener: () => void): () => void;
  seedRows(rows: readonly LedgerRow[]): void;
}

/** The copy as shown: its rows and when the oldest of them was taken. */
export interface ShownCopy {
  rows: LedgerRow[];
  copiedAt: number;
}

/**
 * Keeps the ledger rows the page knows in the agent's copy, and gives them
 * back when the server cannot be reached. The coordinator's known rows stay
 * the authority: every row it learns (a list page, an own write, a row read
 * again) is copied as it learns it, a row the server no longer has leaves
 * the copy, and the copy only ever seeds rows the coordinator does not know.
 */
export class LedgerKeeper {
  #known: QueueState["known"];
  #gone = new Set<number>();
  /** Known rows that came from the copy itself: copying them back would make them look fresh. */
  #fromCopy = new WeakSet<object>();
  #seeding = false;
  #writes: Promise<void> = Promise.resolve();
  /** The put not yet begun, which rows learnt meanwhile join. */
  #putting: { owner: string; rows: Map<string, LedgerRow> } | null = null;
  /** When the last put ended; the next waits PUT_SPACING_MS from it. */
  #putEnded = -Infinity;
  /** Ends the wait of the put not yet begun. */
  #hurry: (() => void) | null = null;
  /** Callers waiting for the writes: no put waits for its spacing meanwhile. */
  #waiters = 0;

  constructor(
    private readonly queue: KeptQueue,
    private readonly copy: LedgerCopy,
    private readonly owner: CopyOwner,
  ) {
    this.#known = queue.snapshot().known;
  }

  /** Copies what the coordinator learns from now on, until the returned function is called. */
  follow(): () => void {
    this.#known = this.queue.snapshot().known;
    return this.queue.subscribe(() => this.#follow(this.queue.snapshot()));
  }

  /**
   * `fetchPage` with the copy behind its first page: when the server cannot
   * be reached (`unreachable`), the copied rows are the page, and say when
   * they were taken. Any other failure stays a failure, and so does an
   * unreachable server with nothing copied.
   */
  wrap(
    fetchPage: (cursor: string | null) => Promise<Page<LedgerRow>>,
    unreachable: (err: unknown) => boolean,
  ): (cursor: string | null) => Promise<Page<LedgerRow>> {
    return async (cursor) => {
      try {
        return await fetchPage(cursor);
      } catch (err) {
        if (cursor !== null || !unreachable(err)) throw err;
        const shown = await this.show().catch(() => null);
        if (!shown) throw err;
        return { items: shown.rows, next: null, copiedAt: shown.copiedAt };
      }
    };
  }

  /** The row is no longer on the server. */
  forget(id: string): void {
    const owner = this.owner();
    if (owner !== null) this.#write(() => this.copy.remove(owner, [id]));
  }

  /**
   * The agent's copy, once the writes before it are done, with the rows the
   * coordinator does not know seeded into it; null when nothing is copied.
   */
  async show(): Promise<ShownCopy | null> {
    const owner = this.owner();
    if (owner === null) return null;
    await this.settled();
    const copied = await this.copy.list(owner);
    if (copied.length === 0 || this.owner() !== owner) return null;
    this.#seeding = true;
    try {
      this.queue.seedRows(copied.map((c) => c.row));
    } finally {
      this.#seeding = false;
    }
    return {
      rows: copied.map((c) => c.row),
      copiedAt: Math.min(...copied.map((c) => c.syncedAt)),
    };
  }

  /** Resolves once every write asked for so far is over. */
  settled(): Promise<void> {
    this.#waiters += 1;
    this.#hurry?.();
    return this.#writes.finally(() => {
      this.#waiters -= 1;
    });
  }

  #follow(state: QueueState): void {
    const before = this.#known;
    this.#known = state.known;
    const owner = this.owner();
    const changed: LedgerRow[] = [];
    for (const [id, known] of Object.entries(state.known)) {
      if (before[id] === known) continue;
      if (this.#seeding) this.#fromCopy.add(known);
      else if (!this.#fromCopy.has(known)) changed.push(selectKnownRow(state, id)!);
    }
    const gone: string[] = [];
    for (const entry of state.entries) {
      if (!entry.gone || this.#gone.has(entry.seq) || entry.userId !== owner) continue;
      this.#gone.add(entry.seq);
      gone.push(entry.id);
    }
    if (owner === null) return;
    if (changed.length > 0) this.#put(owner, changed);
    if (gone.length > 0) {
      this.#putting = null;
      this.#write(() => this.copy.remove(owner, gone));
    }
  }

  /**
   * Rows learnt while an earlier write is under way, or within
   * PUT_SPACING_MS of the last put, join the put that waits, the latest copy
   * of a row winning: a replay that learns a row per commit then costs the
   * store a write every so often, not one per row beside each commit's own.
   */
  #put(owner: string, rows: LedgerRow[]): void {
    const waiting = this.#putting;
    if (waiting && waiting.owner === owner) {
      for (const row of rows) waiting.rows.set(row.id, row);
      return;
    }
    const put = { owner, rows: new Map(rows.map((row) => [row.id, row])) };
    this.#putting = put;
    this.#write(async () => {
      await this.#spaced();
      if (this.#putting === put) this.#putting = null;
      try {
        await this.copy.put(owner, [...put.rows.values()]);
      } finally {
        this.#putEnded = performance.now();
      }
    });
  }

  /** Waits out PUT_SPACING_MS since the last put, unless someone waits for the writes. */
  #spaced(): Promise<void> {
    const wait = this.#putEnded + PUT_SPACING_MS - performance.now();
    if (wait <= 0 || this.#waiters > 0) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, wait);
      this.#hurry = () => {
        clearTimeout(timer);
        resolve();
      };
    }).finally(() => {
      this.#hurry = null;
    });
  }

  /** Writes run in order; a failed one costs only the copy. */
  #write(step: () => Promise<void>): void {
    this.#writes = this.#writes
      .then(step)
      .catch((err: unknown) => console.warn("[copy] 台账本机副本未能保存", err));
  }
}
