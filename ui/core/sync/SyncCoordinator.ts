import type {
  BaselineReply,
  CommitRequest,
  LedgerRow,
  OutboxOp,
  QueuedOp,
  RowSyncStatus,
  SyncRunResult,
  SyncView,
} from "../records";
import type { NativeOutboxEntry } from "./NativeSyncBridge";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "./samples";

export const SYNC_BATCH_LIMIT = 20;
export const STUCK_RETRY_LIMIT = 10;
const FIRST_SEQ = 100;

/** The server operations the coordinator needs. */
export interface SyncApi {
  upsertLedgerRows(rows: LedgerRow[]): Promise<unknown>;
  syncBaseline(): Promise<BaselineReply>;
  syncCommit(request: CommitRequest): Promise<unknown>;
}

/** The native outbox as the coordinator uses it. */
export interface NativeOutbox {
  readonly available: boolean;
  readonly initialized: boolean;
  init(dbPath: string): Promise<void>;
  enqueue(userId: string, op: OutboxOp): Promise<unknown>;
  ack(seqs: number[]): Promise<void>;
  resolve(seq: number, local: boolean): Promise<void>;
  list(userId: string): Promise<NativeOutboxEntry[] | null>;
}

export interface SyncCoordinatorOptions {
  api: SyncApi;
  bridge: NativeOutbox;
  /** The user an edit is queued for; "anon" when nobody is logged in. */
  userId: () => string;
  /** The native outbox file's absolute path, or null when there is none. */
  outboxPath: () => Promise<string | null>;
  now?: () => number;
  online?: boolean;
  /** Start from the built-in samples (the default). */
  seed?: boolean;
}

export type SyncListener = (view: SyncView) => void;
export type ConflictChoice = "local" | "server";

/** What the coordinator knows about a queued operation beyond its record. */
interface OpTrack {
  /** Native entry numbers holding this operation; several when the host could not merge. */
  native: number[];
  /** The user the native entries belong to. */
  userId: string;
  /** Grows with every edit absorbed, so a commit can tell it sent an older state. */
  edits: number;
}

function copyRow(row: LedgerRow): LedgerRow {
  return structuredClone(row);
}

function isRow(value: unknown): value is LedgerRow {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { id?: unknown }).id === "string"
  );
}

function platformOnline(): boolean {
  return typeof navigator === "undefined" || typeof navigator.onLine !== "boolean"
    ? true
    : navigator.onLine;
}

/** The version the server gave a committed row, when its reply names one. */
function committedVersion(reply: unknown, id: string): string | undefined {
  const applied = (reply as { applied?: unknown } | null)?.applied;
  if (!Array.isArray(applied)) return undefined;
  for (const item of applied) {
    const entry = item as { id?: unknown; version?: unknown } | null;
    if (entry?.id === id && typeof entry.version === "string") return entry.version;
  }
  return undefined;
}

/** The version of a row in an upsert reply ({rows: [...]}), when it names one. */
function savedVersion(reply: unknown, id: string): string | undefined {
  const rows = (reply as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return undefined;
  return committedVersion({ applied: rows }, id);
}

/**
 * Owns the queue of ledger edits that could not reach the server, a mirror of
 * known server rows and the replay of the queue. Every queued edit is also
 * kept in the native outbox (inside the desktop shell), so that it survives a
 * restart: the coordinator remembers which native entries hold each
 * operation, acknowledges exactly those, and reads them back after login.
 *
 * Native calls run one after another on their own chain, behind the opening
 * of the outbox: an acknowledgement is never sent before the entry it
 * removes was written, and nothing is sent before the store is open.
 */
export class SyncCoordinator {
  queue: QueuedOp[];
  mirror: LedgerRow[];
  lastSyncedAt: string | null = null;
  syncing = false;
  onlineFlag: boolean;
  readonly listeners = new Set<SyncListener>();
  seq = FIRST_SEQ;

  private readonly api: SyncApi;
  private readonly bridge: NativeOutbox;
  private readonly userId: () => string;
  private readonly outboxPath: () => Promise<string | null>;
  private readonly now: () => number;
  private readonly tracks = new WeakMap<QueuedOp, OpTrack>();
  private readonly restoredUsers = new Set<string>();
  private nativeChain: Promise<unknown> = Promise.resolve();

  constructor(options: SyncCoordinatorOptions) {
    this.api = options.api;
    this.bridge = options.bridge;
    this.userId = options.userId;
    this.outboxPath = options.outboxPath;
    this.now = options.now ?? Date.now;
    this.onlineFlag = options.online ?? platformOnline();
    const seed = options.seed ?? true;
    this.queue = seed
      ? SAMPLE_QUEUED_OPS.map((op) => ({ ...op, payload: op.payload && copyRow(op.payload) }))
      : [];
    this.mirror = seed ? SAMPLE_LEDGER_ROWS.map(copyRow) : [];
    if (this.bridge.available) void this.native(async () => undefined).catch(() => undefined);
  }

  subscribe(listener: SyncListener): () => void {
    this.listeners.add(listener);
    listener(this.view());
    return () => {
      this.listeners.delete(listener);
    };
  }

  emit(): void {
    const view = this.view();
    for (const listener of [...this.listeners]) listener(view);
  }

  view(): SyncView {
    return {
      online: this.onlineFlag,
      syncing: this.syncing,
      pendingCount: this.count("pending"),
      conflictOps: this.queue.filter((op) => op.status === "conflict"),
      stuckCount: this.count("stuck"),
      lastSyncedAt: this.lastSyncedAt,
    };
  }

  setOnline(flag: boolean): void {
    this.onlineFlag = flag;
    this.emit();
  }

  rowStatus(id: string): RowSyncStatus {
    const ops = this.queue.filter((op) => op.id === id);
    if (ops.some((op) => op.status === "conflict")) return "conflict";
    if (ops.some((op) => op.status === "stuck")) return "stuck";
    if (ops.some((op) => op.status === "pending")) return "pending";
    return "synced";
  }

  mergedRows(): LedgerRow[] {
    const rows = new Map<string, LedgerRow>();
    for (const row of this.mirror) rows.set(row.id, copyRow(row));
    for (const op of this.queue) {
      if (op.op === "delete") rows.delete(op.id);
      else if (op.payload) rows.set(op.id, copyRow(op.payload));
    }
    return [...rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  /**
   * The row as this desk last changed it: a copy of the newest queued payload
   * of that row, or undefined when no queued edit carries one. A further edit
   * builds on it, so that saving one field offline keeps the fields saved
   * before.
   */
  localRow(id: string): LedgerRow | undefined {
    for (let i = this.queue.length - 1; i >= 0; i--) {
      const op = this.queue[i];
      if (op.id !== id) continue;
      if (op.op === "delete") return undefined;
      if (op.payload) return copyRow(op.payload);
    }
    return undefined;
  }

  async writeWithFallback(row: LedgerRow, baseV: string): Promise<void> {
    try {
      const reply = await this.api.upsertLedgerRows([row]);
      this.putMirror({ ...row, version: savedVersion(reply, row.id) ?? row.version });
      return;
    } catch {
      // Queued below: the edit must not be lost.
    }
    const userId = this.userId();
    const last = this.lastUpsert(row.id);
    let op: QueuedOp;
    if (last && last.status === "pending") {
      op = last;
      op.payload = copyRow(row);
      op.baseV = baseV;
      op.localTs = this.now();
      this.track(op, userId).edits += 1;
    } else {
      op = {
        seq: ++this.seq,
        op: "upsert",
        id: row.id,
        payload: copyRow(row),
        baseV,
        localTs: this.now(),
        retry: 0,
        status: "pending",
      };
      this.queue.push(op);
      this.track(op, userId);
    }
    this.forward(op, { op: "upsert", id: row.id, payload: copyRow(row), baseV });
    this.emit();
  }

  async runSync(): Promise<SyncRunResult> {
    if (this.syncing) return { synced: 0, conflicts: 0 };
    this.syncing = true;
    this.emit();
    const committed: QueuedOp[] = [];
    let baseline: BaselineReply;
    try {
      baseline = await this.api.syncBaseline();
    } catch (err) {
      this.finishRun(committed);
      throw err;
    }
    const versions = new Map<string, string>();
    for (const row of baseline?.rows ?? []) versions.set(row.id, row.version);

    const batch = this.queue.filter((op) => op.status === "pending").slice(0, SYNC_BATCH_LIMIT);
    for (const op of batch) {
      if (!this.queue.includes(op) || op.status !== "pending") continue;
      const serverVersion = versions.get(op.id);
      if (op.op === "upsert" && op.baseV && serverVersion && serverVersion !== op.baseV) {
        op.status = "conflict";
        continue;
      }
      const sentPayload = op.payload && copyRow(op.payload);
      const sentEdits = this.track(op).edits;
      let reply: unknown;
      try {
        reply = await this.api.syncCommit({
          ops: [{ seq: op.seq, op: op.op, id: op.id, payload: sentPayload, baseV: op.baseV }],
        });
      } catch {
        op.retry += 1;
        if (op.retry >= STUCK_RETRY_LIMIT) op.status = "stuck";
        break;
      }
      const version = committedVersion(reply, op.id);
      if (sentPayload)
        this.replaceMirror({ ...sentPayload, version: version ?? sentPayload.version });
      if (this.track(op).edits !== sentEdits) {
        this.rebase(op, version);
      } else {
        this.queue = this.queue.filter((queued) => queued !== op);
      }
      committed.push(op);
    }
    this.lastSyncedAt = new Date(this.now()).toISOString();
    this.finishRun(committed);
    return { synced: committed.length, conflicts: this.count("conflict") };
  }

  async resolveConflict(seq: number, choice: ConflictChoice): Promise<void> {
    const op = this.queue.find((queued) => queued.seq === seq);
    if (!op) return;
    if (choice === "local" && op.op === "upsert" && op.payload) {
      const payload = copyRow(op.payload);
      try {
        const reply = await this.api.upsertLedgerRows([payload]);
        this.replaceMirror({
          ...payload,
          version: savedVersion(reply, payload.id) ?? payload.version,
        });
      } catch {
        op.status = "pending";
        this.settleNative(op, true);
        this.emit();
        return;
      }
    }
    this.queue = this.queue.filter((queued) => queued !== op);
    this.settleNative(op, false);
    this.emit();
  }

  /**
   * Puts the user's native entries that this page does not hold yet into the
   * queue, after the samples, so that edits queued before a restart are
   * shown, counted and replayed. Runs once per user and page; a failed read
   * may be repeated. Edits another agent left on this page are set aside
   * first: they are kept in the outbox under that agent's name, come back
   * at that agent's next login, and are never sent with this agent's login.
   */
  restoreFromNative(userId: string): Promise<void> {
    if (!this.bridge.available || this.restoredUsers.has(userId)) return Promise.resolve();
    this.restoredUsers.add(userId);
    return this.native(async (open) => {
      if (!open) throw new Error("outbox not open");
      this.setAsideOtherUsers(userId);
      const entries = (await this.bridge.list(userId)) ?? [];
      this.adoptEntries(userId, entries);
    }).catch(() => {
      this.restoredUsers.delete(userId);
    });
  }

  /** Resolves once every native call issued so far has been answered. */
  nativeSettled(): Promise<void> {
    return this.nativeChain.then(() => undefined);
  }

  private setAsideOtherUsers(userId: string): void {
    const others = this.queue.filter((op) => {
      const track = this.tracks.get(op);
      return track !== undefined && track.userId !== userId && track.native.length > 0;
    });
    if (others.length === 0) return;
    for (const op of others) this.restoredUsers.delete(this.track(op).userId);
    this.queue = this.queue.filter((op) => !others.includes(op));
    this.emit();
  }

  private adoptEntries(userId: string, entries: NativeOutboxEntry[]): void {
    const known = new Set<number>();
    for (const op of this.queue) this.tracks.get(op)?.native.forEach((n) => known.add(n));
    const restored: QueuedOp[] = [];
    for (const entry of entries) {
      if (known.has(entry.seq)) continue;
      const payload = isRow(entry.payload) ? copyRow(entry.payload) : undefined;
      const baseV = typeof entry.baseV === "string" ? entry.baseV : undefined;
      const status =
        entry.status === "conflict" || entry.status === "stuck" ? entry.status : "pending";
      if (entry.op !== "delete" && status === "pending" && payload) {
        const into = this.lastUpsertIn(restored, entry.id);
        if (into && into.status === "pending") {
          // The host keeps a repeated edit in a new entry when another row was
          // queued in between; replaying both would make the later one
          // conflict with the earlier, so they become one operation again.
          into.payload = payload;
          if (baseV !== undefined) into.baseV = baseV;
          into.localTs = entry.localTs;
          this.track(into, userId).native.push(entry.seq);
          continue;
        }
      }
      const op: QueuedOp = {
        seq: ++this.seq,
        op: entry.op === "delete" ? "delete" : "upsert",
        id: entry.id,
        payload,
        baseV,
        localTs: typeof entry.localTs === "number" ? entry.localTs : this.now(),
        retry: typeof entry.retry === "number" ? entry.retry : 0,
        status,
      };
      this.track(op, userId).native.push(entry.seq);
      restored.push(op);
    }
    if (restored.length === 0) return;
    let at = 0;
    this.queue.forEach((op, i) => {
      if (op.seq <= FIRST_SEQ) at = i + 1;
    });
    this.queue.splice(at, 0, ...restored);
    this.emit();
  }

  /**
   * An edit absorbed while the operation's older state was being committed:
   * the operation stays queued for the next run, based on the version that
   * commit produced (not on the version before it, which would make it
   * conflict with itself). Its native entries are replaced by one entry with
   * the current state.
   */
  private rebase(op: QueuedOp, version: string | undefined): void {
    op.baseV = version;
    op.retry = 0;
    const track = this.track(op);
    const outboxOp: OutboxOp = { op: op.op, id: op.id, payload: op.payload && copyRow(op.payload) };
    if (version !== undefined) outboxOp.baseV = version;
    void this.native(async (open) => {
      if (!open) return;
      const stale = [...track.native];
      const reply = await this.bridge.enqueue(track.userId, outboxOp);
      const fresh = typeof reply === "number" ? reply : undefined;
      track.native = fresh === undefined ? [] : [fresh];
      await this.bridge.ack(stale.filter((n) => n !== fresh));
    }).catch(() => undefined);
  }

  private finishRun(committed: QueuedOp[]): void {
    this.syncing = false;
    this.emit();
    if (committed.length === 0) return;
    const fullyCommitted = committed.filter((op) => !this.queue.includes(op));
    void this.native(async (open) => {
      if (!open) return;
      const seqs = [...new Set(fullyCommitted.flatMap((op) => this.track(op).native))];
      await this.bridge.ack(seqs);
    }).catch(() => undefined);
  }

  private forward(op: QueuedOp, outboxOp: OutboxOp): void {
    const track = this.track(op);
    void this.native(async (open) => {
      if (!open) return;
      const reply = await this.bridge.enqueue(track.userId, outboxOp);
      if (typeof reply === "number" && !track.native.includes(reply)) track.native.push(reply);
    }).catch(() => undefined);
  }

  private settleNative(op: QueuedOp, local: boolean): void {
    const track = this.tracks.get(op);
    if (!track) return;
    void this.native(async (open) => {
      if (!open) return;
      for (const n of [...track.native]) await this.bridge.resolve(n, local);
      if (!local) track.native = [];
    }).catch(() => undefined);
  }

  /** Runs a native task after every earlier one, once the outbox had its chance to open. */
  private native<T>(task: (open: boolean) => Promise<T>): Promise<T> {
    const run = this.nativeChain.then(async () => task(await this.ensureOpen()));
    this.nativeChain = run.catch(() => undefined);
    return run;
  }

  private async ensureOpen(): Promise<boolean> {
    if (!this.bridge.available) return false;
    if (this.bridge.initialized) return true;
    try {
      const path = await this.outboxPath();
      if (path) await this.bridge.init(path);
    } catch {
      // Tried again before the next native call.
    }
    return this.bridge.initialized;
  }

  private track(op: QueuedOp, userId?: string): OpTrack {
    let track = this.tracks.get(op);
    if (!track) {
      track = { native: [], userId: userId ?? this.userId(), edits: 0 };
      this.tracks.set(op, track);
    }
    return track;
  }

  private lastUpsert(id: string): QueuedOp | undefined {
    return this.lastUpsertIn(this.queue, id);
  }

  private lastUpsertIn(ops: QueuedOp[], id: string): QueuedOp | undefined {
    for (let i = ops.length - 1; i >= 0; i--) {
      if (ops[i].op === "upsert" && ops[i].id === id) return ops[i];
    }
    return undefined;
  }

  private count(status: QueuedOp["status"]): number {
    return this.queue.filter((op) => op.status === status).length;
  }

  private putMirror(row: LedgerRow): void {
    const at = this.mirror.findIndex((known) => known.id === row.id);
    if (at >= 0) this.mirror[at] = copyRow(row);
    else this.mirror.push(copyRow(row));
  }

  private replaceMirror(row: LedgerRow): void {
    const at = this.mirror.findIndex((known) => known.id === row.id);
    if (at >= 0) this.mirror[at] = copyRow(row);
  }
}
