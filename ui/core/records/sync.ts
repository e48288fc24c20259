import type { LedgerRow } from "./ledger";

export type OpKind = "upsert" | "delete";

export type OpStatus = "pending" | "conflict" | "stuck";

/** The server's current version of one ledger row. */
export interface BaselineRow {
  id: string;
  /** Compared with `QueuedOp.baseV` by exact text, so "1001" and 1001 differ. */
  version: string;
}

export interface BaselineReply {
  rows: BaselineRow[];
}

/** One replayed change. */
export interface CommitOp {
  seq: number;
  op: OpKind;
  id: string;
  payload?: LedgerRow;
  baseV?: string;
}

export interface CommitRequest {
  ops: CommitOp[];
}

/** What the server did with one committed change. */
export interface AppliedOp {
  seq: number;
  id: string;
  /** The row's new version, after an upsert. */
  version?: string;
  /** Whether a row was there to delete. */
  deleted?: boolean;
}

/** A server may leave the list or its versions out; the sync code checks. */
export interface CommitReply {
  applied?: AppliedOp[];
}

/** One local ledger change waiting in the sync coordinator. */
export interface QueuedOp {
  seq: number;
  op: OpKind;
  id: string;
  payload?: LedgerRow;
  baseV?: string;
  /** Time of the latest local edit, ms since the Unix epoch. */
  localTs: number;
  retry: number;
  status: OpStatus;
  /** The fields the agent changed, with their local values; the payload carries them. */
  fields?: Partial<LedgerRow>;
  /**
   * A commit of the change may have reached the server without the page
   * learning it: a conflict of such a change may be the agent's own write.
   */
  sent?: boolean;
  /** Why the server refused it; set for an entry set aside as needing the agent. */
  reason?: string;
  /** The row is no longer on the server: the change can only be discarded. */
  gone?: boolean;
  /**
   * The server's values of the changed fields as far as the page knows them
   * at a version newer than the change's base; absent when it knows none.
   */
  server?: Partial<LedgerRow>;
}

/**
 * What the native outbox receives for one queued change. With `fields` it
 * is an edit recorded as intent: `payload` is the row at `baseV`, and `onto`
 * the entry the page built the edit on (null when it knew of none).
 */
export type OutboxOp = Pick<QueuedOp, "op" | "id" | "payload" | "baseV"> & {
  fields?: Partial<LedgerRow>;
  onto?: number | null;
};

export type RowSyncStatus = "synced" | "pending" | "stuck" | "conflict";

/** The coordinator's snapshot for the status surfaces. */
export interface SyncView {
  online: boolean;
  syncing: boolean;
  pendingCount: number;
  /** The queued records themselves, in queue order, not copies. */
  conflictOps: QueuedOp[];
  stuckCount: number;
  /** The entries set aside for the agent (the server refused them), with their reasons. */
  attentionOps?: QueuedOp[];
  /** The agent's outbox could not be read: the counts above may be short. */
  outboxUnread?: boolean;
  /** The agent's outbox entries that could not be read back; they need an administrator. */
  unreadableCount: number;
  /** ISO 8601; null until a run has reached the server. */
  lastSyncedAt: string | null;
  /** The conflicts whose settling the agent chose and that are still under way. */
  settling?: readonly number[];
  /** While automatic runs back off: when the next is due (ms since the epoch). */
  retryAt?: number | null;
}

export interface SyncRunResult {
  synced: number;
  conflicts: number;
}
