import { UnauthorizedError } from "../api";
import type {
  BaselineReply,
  CommitRequest,
  LedgerRow,
  QueuedOp,
  RowSyncStatus,
  SyncRunResult,
  SyncView,
} from "../records";
import { OutboxProjection, type HeldOp, type NativeOutbox } from "./OutboxProjection";
import { RowEditor, type EditHost } from "./RowEditor";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "./samples";
import { committedVersion, savedVersion } from "./serverReplies";

export const SYNC_BATCH_LIMIT = 20;
export const STUCK_RETRY_LIMIT = 10;

/** The server operations the coordinator needs. */
export interface SyncApi {
  updateLedgerRowField(id: string, field: string, value: unknown): Promise<unknown>;
  upsertLedgerRows(rows: LedgerRow[]): Promise<unknown>;
  syncBaseline(): Promise<BaselineReply>;
  syncCommit(request: CommitRequest): Promise<unknown>;
}

export interface SyncCoordinatorOptions {
  api: SyncApi;
  bridge: NativeOutbox;
  /** The native outbox file's absolute path, or null when there is none. */
  outboxPath: () => Promise<string | null>;
  now?: () => number;
  online?: boolean;
  /** Start from the built-in samples; the default only without the desktop shell. */
  seed?: boolean;
}

export type SyncListener = (view: SyncView) => void;
export type ConflictChoice = "local" | "server";

/**
 * How a conflict settlement ended: carried out; the local copy did not reach
 * the server (the edit waits again); the outbox could not record it; or no
 * such conflict.
 */
export type ResolveOutcome = "done" | "notSent" | "notStored" | "missing";

/** One agent's login as the coordinator sees it; a new login is a new object. */
interface Session {
  readonly userId: string;
  restored: Promise<boolean>;
}

const NO_RUN: SyncRunResult = { synced: 0, conflicts: 0 };

function copyRow(row: LedgerRow): LedgerRow {
  return structuredClone(row);
}

function platformOnline(): boolean {
  return typeof navigator === "undefined" || typeof navigator.onLine !== "boolean"
    ? true
    : navigator.onLine;
}

/**
 * Owns the queue of ledger edits that could not reach the server, a mirror of
 * known server rows and the replay of the queue. The queue itself is the
 * `OutboxProjection`: inside the desktop shell, a projection of the native
 * outbox. Edits are stamped with their agent and are shown, counted and sent
 * only during that agent's session. Every state change ends in `changed`,
 * which tells the listeners once.
 */
export class SyncCoordinator {
  readonly mirror: LedgerRow[];
  lastSyncedAt: string | null = null;
  syncing = false;
  onlineFlag: boolean;

  private readonly listeners = new Set<SyncListener>();
  private readonly api: SyncApi;
  private readonly now: () => number;
  private readonly projection: OutboxProjection;
  private readonly editHost: EditHost;
  private session: Session | null = null;
  private run: Promise<unknown> = Promise.resolve();
  private readonly rowSaves = new Map<string, Promise<unknown>>();

  constructor(options: SyncCoordinatorOptions) {
    this.api = options.api;
    this.now = options.now ?? Date.now;
    this.onlineFlag = options.online ?? platformOnline();
    this.projection = new OutboxProjection(
      options.bridge,
      options.outboxPath,
      () => this.changed(),
      this.now,
    );
    const seed = options.seed ?? !options.bridge.available;
    if (seed) this.projection.seed(SAMPLE_QUEUED_OPS);
    this.mirror = seed ? SAMPLE_LEDGER_ROWS.map(copyRow) : [];
    this.editHost = {
      api: this.api,
      userId: () => this.session?.userId ?? null,
      waiting: (userId, id) => this.projection.waiting(userId, id)?.op,
      queueEdit: (userId, id, payload, baseV) =>
        this.projection.queueEdit(userId, id, payload, baseV),
      wroteRow: (row) => this.putMirror(row),
      runSoon: () => {
        this.run = this.runSync().catch(() => undefined);
      },
      inRowOrder: (id, task) => {
        const next = (this.rowSaves.get(id) ?? Promise.resolve()).then(task);
        const tail = next.catch(() => undefined);
        this.rowSaves.set(id, tail);
        void tail.then(() => {
          if (this.rowSaves.get(id) === tail) this.rowSaves.delete(id);
        });
        return next;
      },
    };
  }

  subscribe(listener: SyncListener): () => void {
    this.listeners.add(listener);
    listener(this.view());
    return () => {
      this.listeners.delete(listener);
    };
  }

  view(): SyncView {
    const ops = this.ops();
    const userId = this.session?.userId ?? null;
    return {
      online: this.onlineFlag,
      syncing: this.syncing,
      pendingCount: ops.filter((op) => op.status === "pending").length,
      conflictOps: ops.filter((op) => op.status === "conflict"),
      stuckCount: ops.filter((op) => op.status === "stuck").length,
      unreadableCount: this.projection.unreadableCount(userId),
      lastSyncedAt: this.lastSyncedAt,
    };
  }

  setOnline(flag: boolean): void {
    this.onlineFlag = flag;
    this.changed();
  }

  rowStatus(id: string): RowSyncStatus {
    const ops = this.ops().filter((op) => op.id === id);
    if (ops.some((op) => op.status === "conflict")) return "conflict";
    if (ops.some((op) => op.status === "stuck")) return "stuck";
    if (ops.some((op) => op.status === "pending")) return "pending";
    return "synced";
  }

  mergedRows(): LedgerRow[] {
    const rows = new Map<string, LedgerRow>();
    for (const row of this.mirror) rows.set(row.id, copyRow(row));
    for (const op of this.ops()) {
      if (op.op === "delete") rows.delete(op.id);
      else if (op.payload) rows.set(op.id, copyRow(op.payload));
    }
    return [...rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  /**
   * Rows as the server just delivered them: the local picture falls back to
   * them when the server is away, rather than to nothing.
   */
  rememberServerRows(rows: readonly LedgerRow[]): void {
    for (const row of rows) this.putMirror(row);
  }

  /** The agent now logged in; brings that agent's queued edits back from the outbox. */
  startSession(userId: string): Promise<void> {
    if (this.session?.userId === userId) return this.session.restored.then(() => undefined);
    if (this.session) this.endSession();
    const session: Session = { userId, restored: Promise.resolve(false) };
    this.session = session;
    session.restored = this.projection.restore(userId);
    this.changed();
    return session.restored.then(() => undefined);
  }

  /** Logged out or expired: nothing of that agent is shown or sent any more. */
  endSession(): void {
    const session = this.session;
    if (!session) return;
    this.session = null;
    this.projection.forget(session.userId);
  }

  /** The editor of one opened row; its saves run in the order they were made. */
  editRow(row: LedgerRow): RowEditor {
    return new RowEditor(this.editHost, row);
  }

  /** Resolves once the run a save started, if any, and every outbox call before it are over. */
  async settled(): Promise<void> {
    await this.run;
    await this.projection.idle();
  }

  async runSync(): Promise<SyncRunResult> {
    const session = this.session;
    if (this.syncing || !session) return NO_RUN;
    this.syncing = true;
    this.changed();
    try {
      return await this.replay(session);
    } finally {
      this.syncing = false;
      this.changed();
    }
  }

  async resolveConflict(seq: number, choice: ConflictChoice): Promise<ResolveOutcome> {
    const h = this.held().find((x) => x.op.seq === seq && x.op.status === "conflict");
    if (!h) return "missing";
    const { op } = h;
    if (choice === "local" && op.op === "upsert" && op.payload) {
      const sent = { payload: copyRow(op.payload), edits: h.edits };
      let reply: unknown;
      try {
        reply = await this.api.upsertLedgerRows([sent.payload]);
      } catch (err) {
        if (err instanceof UnauthorizedError || !this.projection.holds(h)) return "notSent";
        try {
          await this.projection.mark(h, "pending", op.retry);
        } catch {
          // Still a conflict in the outbox and here; the agent may try again.
        }
        return "notSent";
      }
      const version = savedVersion(reply, sent.payload.id) ?? (await this.serverVersion(op.id));
      this.putMirror({ ...sent.payload, version: version ?? sent.payload.version });
      try {
        await this.projection.acknowledge(h, sent, version);
      } catch {
        return "notStored";
      }
      return "done";
    }
    try {
      await this.projection.discard(h);
    } catch {
      return "notStored";
    }
    return "done";
  }

  private async replay(session: Session): Promise<SyncRunResult> {
    if (!(await session.restored)) {
      session.restored = this.projection.restore(session.userId);
      await session.restored;
    }
    await this.projection.forwardHeldHere(session.userId);
    if (this.session !== session) return NO_RUN;
    const baseline = await this.api.syncBaseline();
    const versions = new Map<string, string>();
    for (const row of baseline?.rows ?? []) versions.set(row.id, row.version);

    const batch = this.held()
      .filter((h) => h.op.status === "pending" && !this.waitsBehind(h))
      .slice(0, SYNC_BATCH_LIMIT);
    let synced = 0;
    for (const h of batch) {
      if (this.session !== session) break;
      if (!this.projection.holds(h) || h.op.status !== "pending") continue;
      const { op } = h;
      const serverVersion = versions.get(op.id);
      if (op.op === "upsert" && op.baseV && serverVersion && serverVersion !== op.baseV) {
        try {
          await this.projection.mark(h, "conflict", op.retry);
        } catch {
          break;
        }
        continue;
      }
      const sent = { payload: op.payload && copyRow(op.payload), edits: h.edits };
      let reply: unknown;
      try {
        reply = await this.api.syncCommit({
          ops: [{ seq: op.seq, op: op.op, id: op.id, payload: sent.payload, baseV: op.baseV }],
        });
      } catch (err) {
        if (!(err instanceof UnauthorizedError)) await this.countFailure(h);
        break;
      }
      const version = committedVersion(reply, op.id) ?? (await this.serverVersion(op.id));
      if (sent.payload)
        this.putMirror({ ...sent.payload, version: version ?? sent.payload.version });
      synced += 1;
      try {
        await this.projection.acknowledge(h, sent, version);
      } catch {
        break;
      }
    }
    this.lastSyncedAt = new Date(this.now()).toISOString();
    return { synced, conflicts: this.ops().filter((op) => op.status === "conflict").length };
  }

  /**
   * An edit the outbox refused waits while the outbox holds another
   * operation of its row: it carries that operation's values and goes
   * through the outbox once it takes it, never around a conflict.
   */
  private waitsBehind(h: HeldOp): boolean {
    if (!this.projection.durable || h.outboxSeq !== null) return false;
    return this.held().some((x) => x !== h && x.op.id === h.op.id && x.outboxSeq !== null);
  }

  private async countFailure(h: HeldOp): Promise<void> {
    const retry = h.op.retry + 1;
    try {
      await this.projection.mark(h, retry >= STUCK_RETRY_LIMIT ? "stuck" : "pending", retry);
    } catch {
      // Not counted: the outbox keeps the old count, and so does the screen.
    }
  }

  /**
   * The version the server now has for a row: asked when a reply names
   * none, so that an edit merged in while the commit was in flight is not
   * taken for a conflict with it. Null when the server cannot tell; the
   * operation then keeps its old base version and may conflict, which the
   * agent settles, rather than overwrite.
   */
  private async serverVersion(id: string): Promise<string | null> {
    try {
      const baseline = await this.api.syncBaseline();
      return baseline?.rows?.find((row) => row.id === id)?.version ?? null;
    } catch {
      return null;
    }
  }

  private held(): HeldOp[] {
    return this.projection.visible(this.session?.userId ?? null);
  }

  private ops(): QueuedOp[] {
    return this.held().map((h) => h.op);
  }

  /** The one place that tells listeners, once per change. */
  private changed(): void {
    const view = this.view();
    for (const listener of [...this.listeners]) listener(view);
  }

  private putMirror(row: LedgerRow): void {
    const at = this.mirror.findIndex((known) => known.id === row.id);
    if (at >= 0) this.mirror[at] = copyRow(row);
    else this.mirror.push(copyRow(row));
  }
}
