import { UnauthorizedError } from "../api";
import {
  EDITABLE_LEDGER_FIELDS,
  type BaselineReply,
  type CommitRequest,
  type EditableLedgerField,
  type LedgerRow,
  type OpStatus,
  type RowSyncStatus,
  type SyncRunResult,
  type SyncView,
} from "../records";
import {
  entryFromOutbox,
  errorText,
  OutboxProjection,
  STALE_EDIT,
  type NativeOutbox,
} from "./OutboxProjection";
import {
  initialState,
  intendedRow,
  reduce,
  selectBatch,
  selectKnownRow,
  selectMergedRows,
  selectRowStatus,
  selectShownRow,
  selectView,
  visibleEntries,
  waitingEntry,
  type Entry,
  type QueueAction,
  type QueueState,
} from "./queueState";
import { fieldChanges, RowEditor, type EditHost, type SaveOutcome } from "./RowEditor";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "./samples";
import { ScopedSerial } from "./scopedSerial";
import { committedVersion, savedRow, savedVersion } from "./serverReplies";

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
 * the server and the edit waits again; it did not reach the server and the
 * conflict stays; the outbox could not record it; the entry changed since
 * the agent saw it (read again, to be decided anew); no such conflict; or a
 * choice for it is already under way.
 */
export type ResolveOutcome =
  "done" | "notSent" | "failed" | "notStored" | "stale" | "missing" | "busy";

export const NO_SESSION = "尚未登录";
export const QUEUE_NOT_READ = "本机暂存库未能读取";

const NO_RUN: SyncRunResult = { synced: 0, conflicts: 0 };

function platformOnline(): boolean {
  return typeof navigator === "undefined" || typeof navigator.onLine !== "boolean"
    ? true
    : navigator.onLine;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a).filter((k) => (a as Record<string, unknown>)[k] !== undefined);
  const kb = Object.keys(b).filter((k) => (b as Record<string, unknown>)[k] !== undefined);
  if (ka.length !== kb.length) return false;
  return ka.every((k) =>
    sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]),
  );
}

/**
 * Runs the queue of ledger edits that could not reach the server. The queue
 * is one state value (`queueState.ts`) moved by one reducer; this class only
 * runs the effects (server calls, outbox calls) and dispatches what came
 * back, and each change tells the listeners once. Inside the desktop shell
 * the native outbox is the queue of record: a change is shown once the host
 * confirmed it.
 */
export class SyncCoordinator implements EditHost {
  private state: QueueState;
  private readonly listeners = new Set<SyncListener>();
  private readonly api: SyncApi;
  private readonly now: () => number;
  private readonly projection: OutboxProjection;
  private readonly effects = new Set<Promise<unknown>>();
  private readonly rowSaves = new ScopedSerial();
  private readonly restoring = new Map<string, Promise<boolean>>();

  constructor(options: SyncCoordinatorOptions) {
    this.api = options.api;
    this.now = options.now ?? Date.now;
    this.projection = new OutboxProjection(options.bridge, options.outboxPath);
    const seed = options.seed ?? !options.bridge.available;
    this.state = initialState(
      options.online ?? platformOnline(),
      this.projection.durable,
      seed ? SAMPLE_QUEUED_OPS : [],
    );
    if (seed) this.state = reduce(this.state, { type: "rowsLoaded", rows: SAMPLE_LEDGER_ROWS });
  }

  /** The queue's state now; a new value after every change. */
  snapshot(): QueueState {
    return this.state;
  }

  get syncing(): boolean {
    return this.state.syncing;
  }

  get lastSyncedAt(): string | null {
    return this.state.lastSyncedAt;
  }

  get onlineFlag(): boolean {
    return this.state.online;
  }

  subscribe(listener: SyncListener): () => void {
    this.listeners.add(listener);
    listener(this.view());
    return () => {
      this.listeners.delete(listener);
    };
  }

  view(): SyncView {
    return selectView(this.state);
  }

  setOnline(flag: boolean): void {
    this.dispatch({ type: "onlineSet", online: flag });
  }

  rowStatus(id: string): RowSyncStatus {
    return selectRowStatus(this.state, id);
  }

  mergedRows(): LedgerRow[] {
    return selectMergedRows(this.state);
  }

  /** A row from the server as the agent should see it, with their waiting edits replayed. */
  shownRow(row: LedgerRow): LedgerRow {
    return selectShownRow(this.state, row);
  }

  /** Rows as the server just delivered them: the freshest the page knows. */
  rememberServerRows(rows: readonly LedgerRow[]): void {
    this.dispatch({ type: "rowsLoaded", rows });
  }

  /** The agent now logged in; brings that agent's queued edits back from the outbox. */
  async startSession(userId: string): Promise<void> {
    if (this.state.session?.userId !== userId) {
      if (this.state.session) this.endSession();
      this.dispatch({ type: "sessionStarted", userId });
      if (!this.projection.durable) {
        this.dispatch({
          type: "restored",
          userId,
          entries: this.ownEntries(userId),
          unreadable: 0,
        });
      }
    }
    await this.ensureRead(userId);
  }

  /** Logged out or expired: nothing of that agent is shown or sent any more. */
  endSession(): void {
    this.dispatch({ type: "sessionEnded" });
  }

  /** The editor of one opened row; its saves run in the order they were made. */
  editRow(row: LedgerRow): RowEditor {
    return new RowEditor(this, row);
  }

  localRow(opened: LedgerRow): LedgerRow {
    return selectShownRow(this.state, selectKnownRow(this.state, opened.id) ?? opened);
  }

  saveField(opened: LedgerRow, field: EditableLedgerField, value: string): Promise<SaveOutcome> {
    // The agent is taken when the field is left: a save that waits behind
    // the row's earlier ones stays theirs, whoever logs in meanwhile.
    const userId = this.state.session?.userId ?? null;
    this.dispatch({ type: "rowSeen", row: opened });
    return this.rowSaves.run(opened.id, () => this.save(userId, opened.id, field, value));
  }

  /**
   * Resolves once every effect started so far, and every one they started,
   * is over: runs, outbox calls, queueing. A field save still waiting for
   * the server's answer is not waited for, nor the saves of its row behind
   * it; each becomes an effect again once it has its answer.
   */
  async settled(): Promise<void> {
    while (this.effects.size > 0) {
      await Promise.allSettled([...this.effects]);
    }
  }

  async runSync(): Promise<SyncRunResult> {
    const session = this.state.session;
    if (this.state.syncing || !session) return NO_RUN;
    this.dispatch({ type: "syncStarted" });
    const run = { at: null as string | null };
    try {
      return await this.track(this.replay(session.userId, run));
    } finally {
      this.dispatch({ type: "syncEnded", at: run.at });
    }
  }

  async resolveConflict(seq: number, choice: ConflictChoice): Promise<ResolveOutcome> {
    const entry = visibleEntries(this.state).find((e) => e.seq === seq && e.status === "conflict");
    if (!entry) return "missing";
    if (this.state.settling.includes(seq)) return "busy";
    this.dispatch({ type: "settleStarted", seq });
    try {
      if (choice === "local" && entry.op === "upsert" && entry.base) {
        return await this.track(this.keepLocal(seq));
      }
      if (this.projection.durable) {
        try {
          await this.track(this.projection.discard(seq, () => this.shownEntry(seq)));
        } catch (err) {
          // Another page added to it since: the agent decides again on what it holds now.
          if (errorText(err) !== STALE_EDIT) return "notStored";
          await this.track(this.restore(entry.userId ?? ""));
          return "stale";
        }
      }
      this.dispatch({ type: "discarded", seq });
      return "done";
    } finally {
      this.dispatch({ type: "settleEnded", seq });
    }
  }

  /** The agent asks for the stuck edits to be tried again. */
  async retryStuck(): Promise<void> {
    for (const e of visibleEntries(this.state).filter((x) => x.status === "stuck")) {
      await this.track(this.mark(e.seq, "pending", 0));
    }
    this.runSoon();
  }

  private dispatch(action: QueueAction): void {
    const next = reduce(this.state, action);
    if (next === this.state) return;
    this.state = next;
    const view = selectView(next);
    for (const listener of [...this.listeners]) listener(view);
  }

  private track<T>(effect: Promise<T>): Promise<T> {
    this.effects.add(effect);
    const done = () => this.effects.delete(effect);
    effect.then(done, done);
    return effect;
  }

  private runSoon(): void {
    void this.track(this.runSync().catch(() => NO_RUN));
  }

  private shownEntry(seq: number): LedgerRow | undefined {
    const entry = this.entry(seq);
    return entry && intendedRow(entry);
  }

  private entry(seq: number): Entry | undefined {
    return this.state.entries.find((e) => e.seq === seq);
  }

  private ownEntries(userId: string): Entry[] {
    return this.state.entries.filter((e) => e.userId === userId);
  }

  /** Reads the agent's entries from the outbox; one read at a time per agent. */
  private restore(userId: string): Promise<boolean> {
    const running = this.restoring.get(userId);
    if (running) return running;
    const read = (async () => {
      this.dispatch({ type: "restoreStarted", userId });
      try {
        const listing = await this.projection.list(userId);
        const now = this.now();
        const entries = listing.entries.map((x) => entryFromOutbox(userId, x, now));
        this.dispatch({ type: "restored", userId, entries, unreadable: listing.unreadable });
        return true;
      } catch {
        this.dispatch({ type: "restoreFailed", userId });
        return false;
      } finally {
        this.restoring.delete(userId);
      }
    })();
    this.restoring.set(userId, read);
    return this.track(read);
  }

  /** Whether the page has read the agent's outbox; a failed read is tried once more. */
  private async ensureRead(userId: string): Promise<boolean> {
    if (!this.projection.durable) return true;
    for (let attempt = 0; attempt < 2; attempt++) {
      const session = this.state.session;
      if (session?.userId !== userId) return false;
      if (session.restore === "read") return true;
      if (!(await this.restore(userId)) && attempt > 0) return false;
    }
    return this.state.session?.userId === userId && this.state.session.restore === "read";
  }

  private async save(
    userId: string | null,
    id: string,
    field: EditableLedgerField,
    value: string,
  ): Promise<SaveOutcome> {
    if (userId === null) return { kind: "notStored", reason: NO_SESSION };
    const changes = fieldChanges(field, value);
    const read = await this.track(this.ensureRead(userId));
    const behind = read && waitingEntry(this.state, userId, id) !== undefined;
    // A save that waited behind the row's earlier ones may run after another
    // agent has logged in; the server would take it under that agent's login.
    const sameLogin = this.state.session?.userId === userId;
    let unauthorized = false;
    if (!behind && sameLogin) {
      try {
        const reply = await this.api.updateLedgerRowField(id, field, value);
        this.dispatch({ type: "fieldSaved", id, changes, row: savedRow(reply, id) });
        return { kind: "saved" };
      } catch (err) {
        unauthorized = err instanceof UnauthorizedError;
      }
    }
    return this.track(this.queueSave(userId, id, changes, behind, unauthorized));
  }

  private async queueSave(
    userId: string,
    id: string,
    changes: Partial<LedgerRow>,
    behind: boolean,
    unauthorized: boolean,
  ): Promise<SaveOutcome> {
    if (this.projection.durable && !(await this.ensureRead(userId))) {
      return { kind: "notStored", reason: QUEUE_NOT_READ };
    }
    const stored = await this.queue(userId, id, changes);
    if (!stored.ok) return { kind: "notStored", reason: stored.reason };
    if (!unauthorized && this.state.session?.userId === userId) this.runSoon();
    return behind ? { kind: "queuedBehind" } : { kind: "queued" };
  }

  /**
   * Queues the changes of one save. The edit is built from the page's state
   * at the moment the outbox takes it: the row's waiting entry, or else the
   * freshest known row with the agent's direct saves since. When the outbox
   * holds another entry than the page thought, it is read again and the
   * edit built once more.
   */
  private async queue(
    userId: string,
    id: string,
    changes: Partial<LedgerRow>,
  ): Promise<{ ok: true } | { ok: false; reason: string }> {
    for (let attempt = 0; ; attempt++) {
      let edit: Extract<QueueAction, { type: "edited" }> | null = null;
      const build = () => {
        const waiting = waitingEntry(this.state, userId, id);
        const known = this.state.known[id];
        const base = known?.row ?? ({ id } as LedgerRow);
        edit = {
          type: "edited",
          userId,
          id,
          seq: null,
          base,
          baseV: base.version,
          fields: waiting ? changes : { ...(known?.overlay ?? {}), ...changes },
          localTs: this.now(),
        };
        return {
          op: "upsert" as const,
          id,
          payload: edit.base,
          baseV: edit.baseV,
          fields: edit.fields,
          onto: waiting?.seq ?? null,
        };
      };
      if (!this.projection.durable) {
        build();
        this.dispatch(edit!);
        return { ok: true };
      }
      try {
        const seq = await this.projection.enqueue(userId, build);
        this.dispatch({ ...edit!, seq });
        return { ok: true };
      } catch (err) {
        const reason = errorText(err);
        if (reason !== STALE_EDIT || attempt > 0 || !(await this.restore(userId))) {
          return { ok: false, reason };
        }
      }
    }
  }

  private async replay(userId: string, run: { at: string | null }): Promise<SyncRunResult> {
    if (!(await this.ensureRead(userId))) return NO_RUN;
    const baseline = await this.api.syncBaseline();
    const versions = new Map<string, string>();
    for (const row of baseline?.rows ?? []) versions.set(row.id, row.version);

    let synced = 0;
    for (const { seq } of selectBatch(this.state, SYNC_BATCH_LIMIT)) {
      if (this.state.session?.userId !== userId) break;
      const entry = this.entry(seq);
      if (!entry || entry.status !== "pending" || this.state.settling.includes(seq)) continue;
      const serverVersion = versions.get(entry.id);
      if (entry.op === "upsert" && entry.baseV && serverVersion && serverVersion !== entry.baseV) {
        if (!(await this.mark(seq, "conflict", entry.retry))) break;
        continue;
      }
      if (!(await this.markSent(seq))) break;
      const sending = this.entry(seq);
      if (!sending) break;
      const payload = intendedRow(sending);
      let reply: unknown;
      try {
        reply = await this.api.syncCommit({
          ops: [{ seq, op: sending.op, id: sending.id, payload, baseV: sending.baseV }],
        });
      } catch (err) {
        if (!(err instanceof UnauthorizedError)) await this.countFailure(seq);
        break;
      }
      // Counted once the outbox let go of it: an edit the outbox still holds
      // was not synced as far as the agent can tell.
      if (!(await this.settleCommit(seq, payload, committedVersion(reply, sending.id)))) break;
      synced += 1;
    }
    run.at = new Date(this.now()).toISOString();
    return { synced, conflicts: selectView(this.state).conflictOps.length };
  }

  /**
   * Keeps the agent's changes over the server's. Each field the agent changed
   * is written on its own, so what another agent changed in the row's other
   * fields stays: the agent was shown only their own fields. An entry that
   * names no fields (written by an older version of the workbench) is sent
   * whole, as then nothing tells the agent's changes from the rest.
   */
  private async keepLocal(seq: number): Promise<ResolveOutcome> {
    if (!(await this.markSent(seq))) return "notStored";
    const entry = this.entry(seq);
    if (!entry) return "missing";
    const payload = intendedRow(entry)!;
    const changed = EDITABLE_LEDGER_FIELDS.filter((field) => field in entry.fields);
    let version: string | null = null;
    try {
      if (changed.length === 0) {
        version = savedVersion(await this.api.upsertLedgerRows([payload]), entry.id);
      }
      for (const field of changed) {
        const value = String(entry.fields[field] ?? "");
        const reply = await this.api.updateLedgerRowField(entry.id, field, value);
        this.dispatch({
          type: "fieldSaved",
          id: entry.id,
          changes: fieldChanges(field, value),
          row: savedRow(reply, entry.id),
        });
      }
    } catch (err) {
      if (err instanceof UnauthorizedError) return "failed";
      return (await this.mark(seq, "pending", entry.retry)) ? "notSent" : "failed";
    }
    return (await this.settleCommit(seq, payload, version)) ? "done" : "notStored";
  }

  private async countFailure(seq: number): Promise<void> {
    const entry = this.entry(seq);
    if (!entry) return;
    const retry = entry.retry + 1;
    await this.mark(seq, retry >= STUCK_RETRY_LIMIT ? "stuck" : "pending", retry);
  }

  /** Writes an entry's status; false when the outbox could not, or no longer has it. */
  private async mark(seq: number, status: OpStatus, retry: number): Promise<boolean> {
    if (this.projection.durable) {
      let existed: boolean;
      try {
        existed = await this.projection.mark(seq, status, retry);
      } catch {
        return false;
      }
      if (!existed) {
        this.dispatch({ type: "discarded", seq });
        return false;
      }
    }
    this.dispatch({ type: "marked", seq, status, retry });
    return true;
  }

  /**
   * Notes in the outbox that a commit of the entry leaves now, before it
   * does: should the page die before the outbox hears how it ended, the
   * entry is known to be possibly on the server already.
   */
  private async markSent(seq: number): Promise<boolean> {
    if (this.projection.durable) {
      let existed: boolean;
      try {
        existed = await this.projection.markSent(seq);
      } catch {
        return false;
      }
      if (!existed) {
        this.dispatch({ type: "discarded", seq });
        return false;
      }
    }
    this.dispatch({ type: "markedSent", seq });
    return true;
  }

  /**
   * The server took `payload`: the entry goes, unless an edit joined it
   * since. False when the outbox could not be told; the entry then stays,
   * marked as possibly on the server.
   */
  private async settleCommit(
    seq: number,
    payload: LedgerRow | undefined,
    version: string | null,
  ): Promise<boolean> {
    let removed: boolean;
    if (this.projection.durable) {
      try {
        removed = (await this.projection.commitAck(seq, payload, version)) !== "kept";
      } catch {
        return false;
      }
    } else {
      const entry = this.entry(seq);
      removed = !entry || sameValue(intendedRow(entry), payload);
    }
    this.dispatch({ type: "committed", seq, sent: payload, version, removed });
    return true;
  }
}
