import { isInShell, shellInvoke } from "../shell";
import type { OpKind, OpStatus, OutboxOp } from "../records";
import { OUTBOX_SET_ASIDE_EVENT, readSetAside } from "./outboxNotice";

/** One outbox entry as "sync_list" returns it. */
export interface NativeOutboxEntry {
  baseV: string | null;
  id: string;
  localTs: number;
  op: OpKind;
  payload: unknown;
  retry: number;
  seq: number;
  status: OpStatus;
  /** The changed fields of an edit recorded as intent; null for a whole row. */
  fields?: unknown;
  /** A commit of the entry may have reached the server at a version not yet known. */
  sent?: boolean;
}

/** "sync_list"'s reply: the readable entries and how many could not be read. */
export interface NativeOutboxListing {
  entries: NativeOutboxEntry[];
  unreadable: number;
}

/** What "sync_commit_ack" did with the entry. */
export type CommitAckResult = "removed" | "kept" | "missing";

export interface NativeSyncStatus {
  conflict: number;
  pending: number;
  stuck: number;
}

export type NativeInvoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Forwards queue and settings events to the desktop host's commands. Outside
 * the shell every operation returns at once without calling anything.
 *
 * The outbox commands wait for "sync_init": an edit handed over before the
 * store is open would only be refused, and then lost after a restart.
 */
export class NativeSyncBridge {
  readonly available: boolean;
  initialized = false;
  private opening: Promise<void> | null = null;

  constructor(
    available: boolean = isInShell(),
    private readonly invokeNative: NativeInvoke = shellInvoke,
  ) {
    this.available = available;
  }

  /**
   * Opens the native outbox once. A failed attempt may be repeated; while one
   * runs, later callers share it.
   */
  init(dbPath: string): Promise<void> {
    if (!this.available || this.initialized) return Promise.resolve();
    if (!this.opening) {
      this.opening = this.invokeNative("sync_init", { dbPath }).then(
        (reply) => {
          this.initialized = true;
          // The host reports a damaged file it set aside only in the reply
          // that opened the outbox, so the agent is told once.
          const setAside = readSetAside(reply);
          if (setAside) {
            window.dispatchEvent(new CustomEvent(OUTBOX_SET_ASIDE_EVENT, { detail: setAside }));
          }
        },
        (err: unknown) => {
          this.opening = null;
          throw err;
        },
      );
    }
    return this.opening;
  }

  async enqueue(userId: string, op: OutboxOp): Promise<unknown> {
    if (!this.available) return null;
    return this.outbox("sync_enqueue", { userId, op });
  }

  async ack(seqs: number[]): Promise<void> {
    if (!this.available || seqs.length === 0) return;
    await this.outbox("sync_ack", { seqs });
  }

  async status(userId: string): Promise<unknown> {
    if (!this.available) return null;
    return this.outbox("sync_status", { userId });
  }

  /**
   * Settles a conflicting entry. With `shown`, the row the agent decided
   * on, the server's copy wins only while the entry still holds that row.
   */
  async resolve(seq: number, local: boolean, shown?: unknown): Promise<void> {
    if (!this.available) return;
    await this.outbox("sync_resolve", shown === undefined ? { seq, local } : { seq, local, shown });
  }

  /** The user's readable entries, oldest first, and the count of unreadable ones; null outside the shell. */
  async list(userId: string): Promise<NativeOutboxListing | null> {
    if (!this.available) return null;
    const reply = (await this.outbox("sync_list", { userId })) as Partial<NativeOutboxListing>;
    return {
      entries: Array.isArray(reply?.entries) ? reply.entries : [],
      unreadable: typeof reply?.unreadable === "number" ? reply.unreadable : 0,
    };
  }

  /** Writes an entry's status and retry count; false when the entry is gone. */
  async mark(seq: number, status: OpStatus, retry: number): Promise<boolean> {
    if (!this.available) return false;
    return (await this.outbox("sync_mark", { seq, status, retry })) === true;
  }

  /**
   * Notes whether a request carrying the entry may have reached the server
   * (set before a commit leaves, cleared when its failure proves it did
   * not); false when the entry is gone.
   */
  async markSent(seq: number, sent = true): Promise<boolean> {
    if (!this.available) return false;
    return (await this.outbox("sync_mark_sent", sent ? { seq } : { seq, sent })) === true;
  }

  /**
   * Removes an entry only while it still holds the payload that was
   * committed; an entry changed since is kept and rebased on `version`.
   */
  async commitAck(seq: number, payload: unknown, version: string | null): Promise<CommitAckResult> {
    if (!this.available) return "missing";
    const reply = await this.outbox("sync_commit_ack", { seq, payload: payload ?? null, version });
    if (reply === "removed" || reply === "kept") return reply;
    return "missing";
  }

  /** `commitAck` of one entry and `markSent` of `next`, in one write of the host's. */
  async commitAckSend(
    seq: number,
    payload: unknown,
    version: string | null,
    next: number,
  ): Promise<{ settled: CommitAckResult; sent: boolean }> {
    if (!this.available) return { settled: "missing", sent: false };
    const reply = (await this.outbox("sync_commit_ack_send", {
      seq,
      payload: payload ?? null,
      version,
      next,
    })) as { settled?: unknown; sent?: unknown } | null;
    const settled = reply?.settled;
    return {
      settled: settled === "removed" || settled === "kept" ? settled : "missing",
      sent: reply?.sent === true,
    };
  }

  /** The outbox file's install id: 32 hex digits, the same for the file's life. */
  async installId(): Promise<string> {
    const reply = await this.outbox("sync_install_id", {});
    if (typeof reply !== "string" || !/^[0-9a-f]{32}$/.test(reply)) {
      throw new Error("sync_install_id: unexpected reply");
    }
    return reply;
  }

  /** Appends one event to the agent's sync journal (the host keeps the newest 1,000). */
  async logAppend(
    userId: string,
    event: string,
    detail: Record<string, unknown>,
  ): Promise<unknown> {
    if (!this.available) return null;
    return this.outbox("sync_log_append", { userId, event, detail });
  }

  /** The agent's newest journal events first; null outside the shell. */
  async logList(userId: string, limit: number): Promise<unknown> {
    if (!this.available) return null;
    return this.outbox("sync_log_list", { userId, limit });
  }

  async setConfig(config: object): Promise<void> {
    if (!this.available) return;
    await this.invokeNative("sync_set_config", { config });
  }

  async getConfig(): Promise<unknown> {
    if (!this.available) return null;
    return this.invokeNative("sync_get_config", {});
  }

  async setLogLevel(level: string): Promise<void> {
    if (!this.available) return;
    await this.invokeNative("sync_set_log_level", { level });
  }

  private async outbox(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (this.opening) {
      try {
        await this.opening;
      } catch {
        // The host answers for itself that the store is not open.
      }
    }
    return this.invokeNative(command, args);
  }
}
