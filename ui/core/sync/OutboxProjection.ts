import type { LedgerRow, OpStatus, OutboxOp, QueuedOp } from "../records";
import type { CommitAckResult, NativeOutboxEntry, NativeOutboxListing } from "./NativeSyncBridge";

/** The page's operation numbers start above this, so the first new one is 101. */
export const FIRST_SEQ = 100;

export const OUTBOX_NOT_OPEN = "本机暂存库未打开";

/** The native outbox as the projection uses it. */
export interface NativeOutbox {
  readonly available: boolean;
  readonly initialized: boolean;
  init(dbPath: string): Promise<void>;
  enqueue(userId: string, op: OutboxOp): Promise<unknown>;
  list(userId: string): Promise<NativeOutboxListing | null>;
  mark(seq: number, status: OpStatus, retry: number): Promise<boolean>;
  commitAck(seq: number, payload: unknown, version: string | null): Promise<CommitAckResult>;
  resolve(seq: number, local: boolean): Promise<void>;
}

/** One queued operation, where it is kept and whose it is. */
export interface HeldOp {
  readonly op: QueuedOp;
  /** The outbox entry holding it; null while only this page holds it. */
  outboxSeq: number | null;
  /** The agent it belongs to; null for the built-in samples, which are nobody's. */
  readonly userId: string | null;
  /** Grows with every edit merged in, so a commit can tell it sent an older state. */
  edits: number;
}

/** What was sent for an operation, to settle it by once the server took it. */
export interface SentState {
  payload: LedgerRow | undefined;
  edits: number;
}

export type StoreResult = { stored: true } | { stored: false; reason: string };

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

function copyRow(row: LedgerRow | undefined): LedgerRow | undefined {
  return row && structuredClone(row);
}

function isRow(value: unknown): value is LedgerRow {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { id?: unknown }).id === "string"
  );
}

function waits(status: OpStatus): boolean {
  return status === "pending" || status === "conflict";
}

/**
 * The queued operations as this page shows them. Inside the desktop shell
 * the native outbox is the queue of record: every change is written there
 * first and applied here only once the host confirmed it, and the host's
 * reply to an edit says which entry holds it, so one operation is always one
 * entry. Without the shell the operations live here alone.
 *
 * Outbox calls run one after another, behind the opening of the store, so
 * the host sees them in the order this page decided them.
 */
export class OutboxProjection {
  private held: HeldOp[] = [];
  private pageSeq = FIRST_SEQ;
  private chain: Promise<unknown> = Promise.resolve();
  private readonly unreadable = new Map<string, number>();

  constructor(
    private readonly bridge: NativeOutbox,
    private readonly outboxPath: () => Promise<string | null>,
    private readonly changed: () => void,
    private readonly now: () => number,
  ) {
    if (bridge.available) void this.native(async () => undefined).catch(() => undefined);
  }

  get durable(): boolean {
    return this.bridge.available;
  }

  /** Puts operations that belong to nobody in front, as they are; used for the samples. */
  seed(ops: readonly QueuedOp[]): void {
    this.held = ops.map((op) => ({
      op: { ...op, payload: copyRow(op.payload) },
      outboxSeq: null,
      userId: null,
      edits: 0,
    }));
  }

  /** The operations an agent sees: theirs and nobody's, in queue order. */
  visible(userId: string | null): HeldOp[] {
    return this.held.filter((h) => h.userId === null || h.userId === userId);
  }

  /** Resolves once every outbox call issued so far has been answered. */
  idle(): Promise<void> {
    return this.chain.then(() => undefined);
  }

  holds(h: HeldOp): boolean {
    return this.held.includes(h);
  }

  unreadableCount(userId: string | null): number {
    return userId === null ? 0 : (this.unreadable.get(userId) ?? 0);
  }

  /** The newest of the agent's upserts of a row still waiting to be sent or settled. */
  waiting(userId: string, id: string, withStuck = true): HeldOp | undefined {
    const ops = this.visible(userId);
    for (let i = ops.length - 1; i >= 0; i--) {
      const { op } = ops[i];
      if (op.op !== "upsert" || op.id !== id) continue;
      if (withStuck || waits(op.status)) return ops[i];
    }
    return undefined;
  }

  /**
   * Replaces the agent's operations that the outbox holds by what it holds
   * now. Operations only this page holds stay. False when the outbox could
   * not be read; nothing changes then.
   */
  async restore(userId: string): Promise<boolean> {
    if (!this.durable) return true;
    let listing: NativeOutboxListing | null;
    try {
      listing = await this.native(async (open) => {
        if (!open) throw new Error(OUTBOX_NOT_OPEN);
        return this.bridge.list(userId);
      });
    } catch {
      return false;
    }
    const restored = (listing?.entries ?? []).map((entry) => this.fromEntry(userId, entry));
    this.held = [...restored, ...this.held.filter((h) => !this.persistedOf(h, userId))];
    this.unreadable.set(userId, listing?.unreadable ?? 0);
    this.changed();
    return true;
  }

  /** Lets go of the agent's operations that the outbox keeps; they come back at the next restore. */
  forget(userId: string): void {
    this.held = this.held.filter((h) => !this.persistedOf(h, userId));
    this.unreadable.delete(userId);
    this.changed();
  }

  /**
   * Queues an edited row. Inside the shell it counts as stored only once the
   * outbox took it; when the outbox refuses it, the edit is held here, shown
   * as pending and handed over again later.
   */
  async queueEdit(
    userId: string,
    id: string,
    payload: LedgerRow,
    baseV: string | undefined,
  ): Promise<StoreResult> {
    const localTs = this.now();
    if (!this.durable) {
      this.mergeHere(userId, id, payload, baseV, localTs, false);
      this.changed();
      return { stored: true };
    }
    try {
      const entry = await this.enqueue(userId, { op: "upsert", id, payload, baseV });
      this.adopt(userId, id, payload, baseV, localTs, entry);
      this.held = this.held.filter(
        (h) => !(h.outboxSeq === null && h.userId === userId && h.op.id === id),
      );
      this.changed();
      return { stored: true };
    } catch (err) {
      this.mergeHere(userId, id, payload, baseV, localTs, true);
      this.changed();
      return { stored: false, reason: errorText(err) };
    }
  }

  /** Hands the agent's edits that only this page holds to the outbox again. */
  async forwardHeldHere(userId: string): Promise<void> {
    if (!this.durable) return;
    for (const h of this.held.filter((x) => x.userId === userId && x.outboxSeq === null)) {
      const { op } = h;
      if (!op.payload) continue;
      let entry: number;
      try {
        entry = await this.enqueue(userId, {
          op: "upsert",
          id: op.id,
          payload: op.payload,
          baseV: op.baseV,
        });
      } catch {
        return;
      }
      if (!this.holds(h)) continue;
      const into = this.held.find((x) => x.outboxSeq === entry);
      if (into) {
        this.mergeInto(into, op.payload, op.baseV, op.localTs);
        this.held = this.held.filter((x) => x !== h);
      } else {
        h.outboxSeq = entry;
      }
      this.changed();
    }
  }

  /**
   * Writes an operation's status and retry count. False when the outbox no
   * longer has the entry; the operation is then dropped here as well.
   * Rejects, changing nothing, when the outbox could not write it.
   */
  async mark(h: HeldOp, status: OpStatus, retry: number): Promise<boolean> {
    const seq = h.outboxSeq;
    if (this.durable && seq !== null) {
      const existed = await this.native(async (open) => {
        if (!open) throw new Error(OUTBOX_NOT_OPEN);
        return this.bridge.mark(seq, status, retry);
      });
      if (!existed) {
        this.drop(h);
        return false;
      }
    }
    h.op.status = status;
    h.op.retry = retry;
    this.changed();
    return true;
  }

  /**
   * The server took `sent`. The operation goes, unless an edit was merged
   * in since: then it waits again, based on the version the commit made.
   * Rejects, changing nothing, when the outbox could not be told.
   */
  async acknowledge(h: HeldOp, sent: SentState, version: string | null): Promise<void> {
    const seq = h.outboxSeq;
    let result: CommitAckResult;
    if (this.durable && seq !== null) {
      result = await this.native(async (open) => {
        if (!open) throw new Error(OUTBOX_NOT_OPEN);
        return this.bridge.commitAck(seq, sent.payload ?? null, version);
      });
    } else {
      result = h.edits === sent.edits ? "removed" : "kept";
    }
    if (result === "kept" && this.holds(h)) {
      h.op.status = "pending";
      h.op.retry = 0;
      if (version !== null) h.op.baseV = version;
      this.changed();
    } else {
      this.drop(h);
    }
  }

  /** Throws an operation away, with every edit of its row that only this page holds. */
  async discard(h: HeldOp): Promise<void> {
    const seq = h.outboxSeq;
    if (this.durable && seq !== null) {
      await this.native(async (open) => {
        if (!open) throw new Error(OUTBOX_NOT_OPEN);
        await this.bridge.resolve(seq, false);
      });
    }
    this.held = this.held.filter(
      (x) =>
        x !== h &&
        !(
          x.outboxSeq === null &&
          x.userId === h.userId &&
          x.userId !== null &&
          x.op.id === h.op.id
        ),
    );
    this.changed();
  }

  private drop(h: HeldOp): void {
    this.held = this.held.filter((x) => x !== h);
    this.changed();
  }

  private persistedOf(h: HeldOp, userId: string): boolean {
    return h.userId === userId && h.outboxSeq !== null;
  }

  private async enqueue(userId: string, op: OutboxOp): Promise<number> {
    const reply = await this.native(async (open) => {
      if (!open) throw new Error(OUTBOX_NOT_OPEN);
      return this.bridge.enqueue(userId, op);
    });
    if (typeof reply !== "number") throw new Error("本机暂存库未给出条目编号");
    return reply;
  }

  /** Follows the host: a known entry took the edit, or a new entry holds it. */
  private adopt(
    userId: string,
    id: string,
    payload: LedgerRow,
    baseV: string | undefined,
    localTs: number,
    entry: number,
  ): void {
    const into = this.held.find((h) => h.outboxSeq === entry);
    if (into) this.mergeInto(into, payload, baseV, localTs);
    else this.held.push(this.fresh(userId, id, payload, baseV, localTs, entry));
  }

  /**
   * An edit kept on this page: it joins the row's waiting operation (joining
   * a conflict keeps the conflict's base version), or waits as a new one.
   * Inside the shell only an operation the outbox does not hold can take it,
   * since the outbox's entries change only through the outbox.
   */
  private mergeHere(
    userId: string,
    id: string,
    payload: LedgerRow,
    baseV: string | undefined,
    localTs: number,
    unpersistedOnly: boolean,
  ): void {
    const into = this.waiting(userId, id, false);
    if (into && (!unpersistedOnly || into.outboxSeq === null)) {
      this.mergeInto(into, payload, baseV, localTs);
    } else {
      this.held.push(this.fresh(userId, id, payload, baseV, localTs, null));
    }
  }

  private mergeInto(
    h: HeldOp,
    payload: LedgerRow,
    baseV: string | undefined,
    localTs: number,
  ): void {
    h.op.payload = copyRow(payload);
    h.op.localTs = localTs;
    if (h.op.status === "pending" && baseV !== undefined) h.op.baseV = baseV;
    h.edits += 1;
  }

  private fresh(
    userId: string,
    id: string,
    payload: LedgerRow,
    baseV: string | undefined,
    localTs: number,
    outboxSeq: number | null,
  ): HeldOp {
    const op: QueuedOp = {
      seq: ++this.pageSeq,
      op: "upsert",
      id,
      payload: copyRow(payload),
      baseV,
      localTs,
      retry: 0,
      status: "pending",
    };
    return { op, outboxSeq, userId, edits: 0 };
  }

  private fromEntry(userId: string, entry: NativeOutboxEntry): HeldOp {
    const op: QueuedOp = {
      seq: ++this.pageSeq,
      op: entry.op === "delete" ? "delete" : "upsert",
      id: entry.id,
      payload: isRow(entry.payload) ? copyRow(entry.payload) : undefined,
      baseV: typeof entry.baseV === "string" ? entry.baseV : undefined,
      localTs: typeof entry.localTs === "number" ? entry.localTs : this.now(),
      retry: typeof entry.retry === "number" ? entry.retry : 0,
      status: entry.status === "conflict" || entry.status === "stuck" ? entry.status : "pending",
    };
    return { op, outboxSeq: entry.seq, userId, edits: 0 };
  }

  /** Runs an outbox call after every earlier one, once the store had its chance to open. */
  private native<T>(task: (open: boolean) => Promise<T>): Promise<T> {
    const run = this.chain.then(async () => task(await this.ensureOpen()));
    this.chain = run.catch(() => undefined);
    return run;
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
