import type { LedgerRow, OpStatus } from "../../records";
import type { Entry } from "../queueState";

/**
 * One edit as the outbox takes it: the changed fields over the row they were
 * changed against, joined onto the row's waiting entry `onto` (null: a new
 * entry). The outbox refuses it when `onto` is not the entry it holds.
 */
export interface OutboxEdit {
  readonly id: string;
  readonly base: LedgerRow;
  readonly baseV: string | undefined;
  readonly fields: Partial<LedgerRow>;
  readonly onto: number | null;
}

export interface OutboxListing {
  readonly entries: Entry[];
  readonly unreadable: number;
}

/** What settling a commit did: the entry went; an edit joined it since, so it stayed; none. */
export type SettleResult = "removed" | "kept" | "missing";

/** What `settleCommitThenSend` did: the settled entry, and whether the next one is marked sent. */
export interface SettledThenSent {
  readonly settled: SettleResult;
  /** False when no entry has the next one's seq. */
  readonly sent: boolean;
}

/**
 * The queue of record of one page: the native outbox inside the shell, the
 * page's memory in the browser preview. Both decide the same way; the
 * coordinator's state only follows what these calls answer.
 */
export interface Outbox {
  /** The agent's entries, oldest first, and how many could not be read. */
  list(userId: string): Promise<OutboxListing>;
  /** The entry now holding the edit; `edit` is built when the outbox's turn comes. */
  enqueue(userId: string, edit: () => OutboxEdit): Promise<number>;
  /** False when the entry is gone. */
  mark(seq: number, status: OpStatus, retry: number): Promise<boolean>;
  /** Whether a request carrying the entry may have reached the server; false when it is gone. */
  markSent(seq: number, sent: boolean): Promise<boolean>;
  /** The server took `payload`: the entry goes while it still holds it, else moves to `version`. */
  settleCommit(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
  ): Promise<SettleResult>;
  /**
   * `settleCommit`, and `markSent(next, true)` with it, both or neither: a
   * run notes its next commit as about to leave with the acknowledgement of
   * the one before it.
   */
  settleCommitThenSend(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
    next: number,
  ): Promise<SettledThenSent>;
  /** Drops an entry while it still holds `shown` (read when the call's turn comes). */
  discard(seq: number, shown: () => LedgerRow | undefined): Promise<void>;
}

/**
 * Why the outbox did not do what it was asked:
 * - "notOpen": the store is not open (or could not be read);
 * - "stale": the row's entry is not the one the page built on;
 * - "content": the text cannot be stored (a lone surrogate);
 * - "full": the agent's outbox holds as many entries as it may;
 * - "store": the store failed.
 */
export type OutboxErrorKind = "notOpen" | "stale" | "content" | "full" | "store";

export const OUTBOX_REASONS: Record<OutboxErrorKind, string> = {
  notOpen: "本机暂存库未打开",
  stale: "本机暂存库中此行的修改已变化，请重新读取后再保存",
  content: "此内容含无法保存的字符",
  full: "队列已满（上限 200 条），请恢复在线状态后再写",
  store: "本机暂存库未能写入",
};

export class OutboxError extends Error {
  /** `text`: the store's own words for the agent, when it gave them in Chinese. */
  constructor(
    readonly kind: OutboxErrorKind,
    text?: string,
  ) {
    super(text && /[\u4e00-\u9fff]/.test(text) ? text : OUTBOX_REASONS[kind]);
  }
}

export class StaleEditError extends OutboxError {
  constructor() {
    super("stale");
  }
}

/** The agent-facing reason of anything an outbox call rejected with. */
export function outboxReason(err: unknown): string {
  return err instanceof OutboxError ? err.message : OUTBOX_REASONS.store;
}

/** Whether every string in a value can be stored and sent: no lone surrogate anywhere. */
export function storable(value: unknown): boolean {
  if (typeof value === "string")
    return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(value);
  if (Array.isArray(value)) return value.every(storable);
  if (typeof value === "object" && value !== null) {
    return Object.entries(value).every(([k, v]) => storable(k) && storable(v));
  }
  return true;
}

/** Deep equality of JSON values; a key holding undefined counts as absent, as in JSON. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  const ka = Object.keys(ra).filter((k) => ra[k] !== undefined);
  const kb = Object.keys(rb).filter((k) => rb[k] !== undefined);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => k in rb && sameJson(ra[k], rb[k]));
}
