import type { LedgerRow, OpStatus, OutboxOp } from "../records";
import type { CommitAckResult, NativeOutboxEntry, NativeOutboxListing } from "./NativeSyncBridge";
import type { Entry } from "./queueState";

/** The page's operation numbers start above this, so the first new one is 101. */
export const FIRST_SEQ = 100;

export const OUTBOX_NOT_OPEN = "本机暂存库未打开";

/** The text the host answers an edit built on an outbox it has not read with. */
export const STALE_EDIT = "本机暂存库中此行的修改已变化，请重新读取后再保存";

/** The native outbox as the projection uses it. */
export interface NativeOutbox {
  readonly available: boolean;
  readonly initialized: boolean;
  init(dbPath: string): Promise<void>;
  enqueue(userId: string, op: OutboxOp): Promise<unknown>;
  list(userId: string): Promise<NativeOutboxListing | null>;
  mark(seq: number, status: OpStatus, retry: number): Promise<boolean>;
  markSent(seq: number): Promise<boolean>;
  commitAck(seq: number, payload: unknown, version: string | null): Promise<CommitAckResult>;
  resolve(seq: number, local: boolean, shown?: unknown): Promise<void>;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

function isRow(value: unknown): value is LedgerRow {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { id?: unknown }).id === "string"
  );
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** An outbox entry as the page's queue holds it. */
export function entryFromOutbox(userId: string, x: NativeOutboxEntry, now: number): Entry {
  return {
    seq: x.seq,
    userId,
    op: x.op === "delete" ? "delete" : "upsert",
    id: x.id,
    base: isRow(x.payload) ? structuredClone(x.payload) : undefined,
    fields: isObject(x.fields) ? (structuredClone(x.fields) as Partial<LedgerRow>) : {},
    baseV: typeof x.baseV === "string" ? x.baseV : undefined,
    localTs: typeof x.localTs === "number" ? x.localTs : now,
    retry: typeof x.retry === "number" ? x.retry : 0,
    status: x.status === "conflict" || x.status === "stuck" ? x.status : "pending",
    sent: x.sent === true,
  };
}

/**
 * The native outbox's calls, one after another behind the opening of the
 * store, so the host sees them in the order the page decided them. Holds no
 * queue of its own: the coordinator's state follows what these calls
 * answer. A call rejects when the store is not open or the host refused it.
 */
export class OutboxProjection {
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly bridge: NativeOutbox,
    private readonly outboxPath: () => Promise<string | null>,
  ) {
    if (bridge.available) void this.native(async () => undefined).catch(() => undefined);
  }

  /** Inside the shell the outbox is the queue of record. */
  get durable(): boolean {
    return this.bridge.available;
  }

  /**
   * Runs `task` after every earlier call, with the store open. `task` may
   * read the page's state: nothing the page asked the outbox is still under
   * way then.
   */
  native<T>(task: () => Promise<T>): Promise<T> {
    const run = this.chain.then(async () => {
      if (!(await this.ensureOpen())) throw new Error(OUTBOX_NOT_OPEN);
      return task();
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  list(userId: string): Promise<NativeOutboxListing> {
    return this.native(async () => {
      const listing = await this.bridge.list(userId);
      return listing ?? { entries: [], unreadable: 0 };
    });
  }

  /** The entry now holding the edit, as the host numbered it. */
  async enqueue(userId: string, op: () => OutboxOp): Promise<number> {
    const reply = await this.native(() => this.bridge.enqueue(userId, op()));
    if (typeof reply !== "number") throw new Error("本机暂存库未给出条目编号");
    return reply;
  }

  mark(seq: number, status: OpStatus, retry: number): Promise<boolean> {
    return this.native(() => this.bridge.mark(seq, status, retry));
  }

  markSent(seq: number): Promise<boolean> {
    return this.native(() => this.bridge.markSent(seq));
  }

  commitAck(seq: number, payload: LedgerRow | undefined, version: string | null) {
    return this.native(() => this.bridge.commitAck(seq, payload ?? null, version));
  }

  /** Drops an entry while it still holds `shown` (read when the call's turn comes). */
  discard(seq: number, shown: () => LedgerRow | undefined): Promise<void> {
    return this.native(() => this.bridge.resolve(seq, false, shown() ?? null));
  }

  private async ensureOpen(): Promise<boolean> {
    if (!this.bridge.available) return false;
    if (this.bridge.initialized) return true;
    try {
      const path = await this.outboxPath();
      if (path) await this.bridge.init(path);
    } catch {
      // Tried again before the next outbox call.
    }
    return this.bridge.initialized;
  }
}
