import type { LedgerRow, OpStatus, OutboxOp } from "../../records";
import type { CommitAckResult, NativeOutboxEntry, NativeOutboxListing } from "../NativeSyncBridge";
import type { Entry } from "../queueState";
import {
  OUTBOX_REASONS,
  OutboxError,
  StaleEditError,
  storable,
  type Outbox,
  type OutboxEdit,
  type OutboxListing,
  type SettledThenSent,
  type SettleResult,
} from "./Outbox";
import { versionText } from "./versionText";

/** The host's outbox commands as the native outbox uses them. */
export interface OutboxBridge {
  readonly available: boolean;
  readonly initialized: boolean;
  init(dbPath: string): Promise<void>;
  enqueue(userId: string, op: OutboxOp): Promise<unknown>;
  list(userId: string): Promise<NativeOutboxListing | null>;
  mark(seq: number, status: OpStatus, retry: number): Promise<boolean>;
  markSent(seq: number, sent: boolean): Promise<boolean>;
  commitAck(seq: number, payload: unknown, version: string | null): Promise<CommitAckResult>;
  commitAckSend(
    seq: number,
    payload: unknown,
    version: string | null,
    next: number,
  ): Promise<{ settled: CommitAckResult; sent: boolean }>;
  resolve(seq: number, local: boolean, shown?: unknown): Promise<void>;
}

/**
 * The host's reply texts, made typed errors here and nowhere else: its
 * refusal of an edit built on an entry it no longer holds, of text that is
 * not valid JSON (a lone surrogate), and of a full outbox.
 */
function typedError(err: unknown): OutboxError {
  if (err instanceof OutboxError) return err;
  const text = err instanceof Error ? err.message : String(err);
  if (text === OUTBOX_REASONS.stale) return new StaleEditError();
  if (/not JSON|parse_error|invalid UTF|surrogate/i.test(text)) return new OutboxError("content");
  if (/队列已满/.test(text)) return new OutboxError("full", text);
  return new OutboxError("store", text);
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
    baseV: versionText(x.baseV) ?? undefined,
    localTs: typeof x.localTs === "number" ? x.localTs : now,
    retry: typeof x.retry === "number" ? x.retry : 0,
    status: x.status === "conflict" || x.status === "stuck" ? x.status : "pending",
    sent: x.sent === true,
    reason: null,
    gone: false,
  };
}

/**
 * The native outbox: the host's calls one after another behind the opening
 * of the store, so the host sees them in the order the page decided them.
 */
export class NativeOutbox implements Outbox {
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly bridge: OutboxBridge,
    private readonly outboxPath: () => Promise<string | null>,
    private readonly now: () => number = Date.now,
  ) {
    void this.native(async () => undefined).catch(() => undefined);
  }

  list(userId: string): Promise<OutboxListing> {
    return this.native(async () => {
      const listing = await this.bridge.list(userId);
      const now = this.now();
      return {
        entries: (listing?.entries ?? []).map((x) => entryFromOutbox(userId, x, now)),
        unreadable: listing?.unreadable ?? 0,
      };
    });
  }

  async enqueue(userId: string, build: () => OutboxEdit): Promise<number> {
    const reply = await this.native(() => {
      const edit = build();
      // The host could not even read such text as its arguments.
      if (!storable(edit.fields) || !storable(edit.base)) throw new OutboxError("content");
      return this.bridge.enqueue(userId, {
        op: "upsert",
        id: edit.id,
        payload: edit.base,
        baseV: edit.baseV,
        fields: edit.fields,
        onto: edit.onto,
      });
    });
    if (typeof reply !== "number") throw new OutboxError("store");
    return reply;
  }

  mark(seq: number, status: OpStatus, retry: number): Promise<boolean> {
    return this.native(() => this.bridge.mark(seq, status, retry));
  }

  markSent(seq: number, sent: boolean): Promise<boolean> {
    return this.native(() => this.bridge.markSent(seq, sent));
  }

  settleCommit(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
  ): Promise<SettleResult> {
    return this.native(() => this.bridge.commitAck(seq, payload ?? null, version));
  }

  settleCommitThenSend(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
    next: number,
  ): Promise<SettledThenSent> {
    return this.native(() => this.bridge.commitAckSend(seq, payload ?? null, version, next));
  }

  discard(seq: number, shown: () => LedgerRow | undefined): Promise<void> {
    return this.native(() => this.bridge.resolve(seq, false, shown() ?? null));
  }

  /**
   * Runs `task` after every earlier call, with the store open. `task` may
   * read the page's state: nothing the page asked the outbox is still under
   * way then. Whatever the host answers in refusal becomes a typed error.
   */
  private native<T>(task: () => Promise<T>): Promise<T> {
    const run = this.chain.then(async () => {
      if (!(await this.ensureOpen())) throw new OutboxError("notOpen");
      try {
        return await task();
      } catch (err) {
        throw typedError(err);
      }
    });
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
