import type { LedgerRow, OpStatus, QueuedOp } from "../../records";
import { intendedRow, type Entry } from "../queueState";
import {
  OutboxError,
  sameJson,
  StaleEditError,
  storable,
  type Outbox,
  type OutboxEdit,
  type OutboxListing,
  type SettledThenSent,
  type SettleResult,
} from "./Outbox";

/** As many entries as an agent's outbox holds, stuck ones not counted (as the host's). */
export const OUTBOX_LIMIT = 200;

/** The page's operation numbers start above this, so the first new one is 101. */
export const FIRST_SEQ = 100;

interface Held {
  seq: number;
  userId: string;
  entry: Entry;
}

/**
 * The outbox of the browser preview, in the page's memory: it joins,
 * settles and refuses exactly as the native one does (one case table runs
 * against both). Each agent finds the samples in theirs at the first read.
 */
export class MemoryOutbox implements Outbox {
  private held: Held[] = [];
  private last = FIRST_SEQ;
  private readonly seeded = new Set<string>();

  constructor(
    private readonly samples: readonly QueuedOp[] = [],
    private readonly sampleRows: readonly LedgerRow[] = [],
    private readonly now: () => number = Date.now,
  ) {}

  async list(userId: string): Promise<OutboxListing> {
    this.seed(userId);
    return {
      entries: this.held.filter((h) => h.userId === userId).map((h) => structuredClone(h.entry)),
      unreadable: 0,
    };
  }

  async enqueue(userId: string, build: () => OutboxEdit): Promise<number> {
    this.seed(userId);
    const edit = build();
    if (!storable(edit.fields) || !storable(edit.base)) throw new OutboxError("content");
    const target = this.joinable(userId, edit.id);
    if ((target?.seq ?? null) !== edit.onto) throw new StaleEditError();
    if (target) {
      const e = target.entry;
      target.entry = {
        ...e,
        fields: { ...e.fields, ...structuredClone(edit.fields) },
        localTs: this.now(),
        retry: 0,
        status: e.status === "stuck" ? "pending" : e.status,
      };
      return target.seq;
    }
    const waiting = this.held.filter((h) => h.userId === userId && h.entry.status !== "stuck");
    if (waiting.length >= OUTBOX_LIMIT) throw new OutboxError("full");
    const seq = ++this.last;
    this.held.push({
      seq,
      userId,
      entry: {
        seq,
        userId,
        op: "upsert",
        id: edit.id,
        base: structuredClone(edit.base),
        fields: structuredClone(edit.fields),
        baseV: edit.baseV,
        localTs: this.now(),
        retry: 0,
        status: "pending",
        sent: false,
        reason: null,
        gone: false,
      },
    });
    return seq;
  }

  async mark(seq: number, status: OpStatus, retry: number): Promise<boolean> {
    return this.change(seq, (e) => ({ ...e, status, retry }));
  }

  async markSent(seq: number, sent: boolean): Promise<boolean> {
    return this.change(seq, (e) => ({ ...e, sent }));
  }

  async settleCommit(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
  ): Promise<SettleResult> {
    const at = this.held.findIndex((h) => h.seq === seq);
    if (at < 0) return "missing";
    const e = this.held[at].entry;
    if (sameJson(intendedRow(e) ?? null, payload ?? null)) {
      this.held.splice(at, 1);
      return "removed";
    }
    // An edit joined it while the commit was under way: it waits again.
    let next: Entry = { ...e, status: "pending", retry: 0 };
    if (version !== null && (Object.keys(e.fields).length === 0 || !payload)) {
      next = { ...next, baseV: version, sent: false };
    } else if (version !== null && payload) {
      next = { ...next, base: structuredClone(payload), baseV: version, sent: false };
    }
    this.held[at].entry = next;
    return "kept";
  }

  async settleCommitThenSend(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
    next: number,
  ): Promise<SettledThenSent> {
    const settled = await this.settleCommit(seq, payload, version);
    return { settled, sent: this.change(next, (e) => ({ ...e, sent: true })) };
  }

  async discard(seq: number, shown: () => LedgerRow | undefined): Promise<void> {
    const at = this.held.findIndex((h) => h.seq === seq);
    if (at < 0) return;
    if (!sameJson(intendedRow(this.held[at].entry) ?? null, shown() ?? null)) {
      throw new StaleEditError();
    }
    this.held.splice(at, 1);
  }

  private joinable(userId: string, id: string): Held | undefined {
    for (let i = this.held.length - 1; i >= 0; i--) {
      const h = this.held[i];
      if (h.userId !== userId || h.entry.id !== id) continue;
      return h.entry.op === "upsert" ? h : undefined;
    }
    return undefined;
  }

  private change(seq: number, update: (e: Entry) => Entry): boolean {
    const h = this.held.find((x) => x.seq === seq);
    if (!h) return false;
    h.entry = update(h.entry);
    return true;
  }

  /** The samples as an agent's own edits: the sample row and the fields the edit changed. */
  private seed(userId: string): void {
    if (this.seeded.has(userId)) return;
    this.seeded.add(userId);
    for (const op of this.samples) {
      const seq = ++this.last;
      const row = this.sampleRows.find((r) => r.id === op.id);
      const fields: Partial<LedgerRow> = {};
      if (op.payload) {
        for (const [key, value] of Object.entries(op.payload)) {
          if (!row || !sameJson(row[key as keyof LedgerRow], value)) {
            (fields as Record<string, unknown>)[key] = structuredClone(value);
          }
        }
      }
      this.held.push({
        seq,
        userId,
        entry: {
          seq,
          userId,
          op: op.op,
          id: op.id,
          base: row ? structuredClone(row) : op.payload && structuredClone(op.payload),
          fields,
          baseV: op.baseV,
          localTs: op.localTs,
          retry: op.retry,
          status: op.status,
          sent: false,
          reason: null,
          gone: false,
        },
      });
    }
  }
}
