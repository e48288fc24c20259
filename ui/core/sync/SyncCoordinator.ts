import { failureOf, type ApiFailure } from "../api/errors";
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
import { NativeOutbox, type OutboxBridge } from "./outbox/NativeOutbox";
import { MemoryOutbox } from "./outbox/MemoryOutbox";
import {
  OutboxError,
  outboxReason,
  StaleEditError,
  storable,
  type Outbox,
  type OutboxEdit,
  type SettledThenSent,
} from "./outbox/Outbox";
import { versionText } from "./outbox/versionText";
import {
  initialState,
  intendedRow,
  reduce,
  selectBatch,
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
import {
  commitKey,
  MemoryJournal,
  NativeJournal,
  randomInstallId,
  type Journal,
  type SyncHostCommands,
} from "./journal";
import type { JournalEvent } from "./journal";
import { parseRetryAfter, RetryBackoff } from "./retryBackoff";
import { commitProof, rowsWithTextVersions, savedRow, savedVersion } from "./serverReplies";

export const SYNC_BATCH_LIMIT = 20;
/** Server errors (500 and the like) after which an entry is set aside for the agent. */
export const STUCK_RETRY_LIMIT = 10;

/** The server operations the coordinator needs. */
export interface SyncApi {
  updateLedgerRowField(id: string, field: string, value: unknown): Promise<unknown>;
  upsertLedgerRows(rows: LedgerRow[]): Promise<unknown>;
  syncBaseline(): Promise<BaselineReply>;
  syncCommit(request: CommitRequest, idempotencyKey?: string): Promise<unknown>;
}

export interface SyncCoordinatorOptions {
  api: SyncApi;
  /** The host's outbox commands; without the shell the page keeps its own outbox. */
  bridge: OutboxBridge;
  /** The native outbox file's absolute path, or null when there is none. */
  outboxPath: () => Promise<string | null>;
  /** The queue of record, when not the one `bridge` implies. */
  outbox?: Outbox;
  now?: () => number;
  online?: boolean;
  /** Start from the built-in samples; the default only without the desktop shell. */
  seed?: boolean;
  /** The host's install-id and journal commands; without them the page keeps its own. */
  host?: SyncHostCommands;
  /** The sync journal, when not the one `host` implies. */
  journal?: Journal;
  /** The backoff's jitter. */
  random?: () => number;
}

/** How many chained runs one start may make at most: 200 entries at 20 a run, with room. */
const CHAIN_LIMIT = 20;

/** What one run met: each failure, and the one it stopped at. */
interface RunNotes {
  failures: { seq?: number; id?: string; class: string; reason: string }[];
  stop: ApiFailure | null;
  /** The batch was full and the run went through all of it. */
  walkedFull: boolean;
  synced: number;
  /** After a full batch, the baseline for the run that may follow, asked once its last commit was answered. */
  nextBaseline: Promise<BaselineReply> | null;
}

/** What the runs of one "立即同步" share. */
interface RunChain {
  /** The baseline asked for this run while the one before it ended. */
  baseline: Promise<BaselineReply> | null;
  /** The runs' journal entries, written once the last run ended. */
  readonly logs: (() => void)[];
}

export type SyncListener = (view: SyncView) => void;

/** One run's batch as it is walked. */
interface RunWalk {
  readonly userId: string;
  readonly batch: readonly Entry[];
  readonly versions: Map<string, string | null>;
  readonly installId: string | null;
  /** No answer so far said the server could not be reached or the session is over. */
  reached: boolean;
  /** Every acknowledgement so far reached the outbox. */
  acked: boolean;
}

/** A commit the server applied, for the outbox to let go of. */
interface Ack {
  readonly seq: number;
  readonly payload: LedgerRow | undefined;
  readonly version: string | null;
  /** Handed to the outbox, alone or with the next entry's mark. */
  written: boolean;
}

/** An entry checked and marked as sent, with the one request that commits it. */
interface Ready {
  readonly seq: number;
  readonly sending: Entry;
  readonly payload: LedgerRow | undefined;
  readonly request: CommitRequest;
  readonly key: string | undefined;
  /** An earlier request carrying it may have reached the server. */
  readonly sentBefore: boolean;
}
export type ConflictChoice = "local" | "server";

/**
 * How a conflict settlement ended: carried out; the local copy did not reach
 * the server and the edit waits again; it did not reach the server and the
 * conflict stays; the server refused it (the entry is set aside); the row is
 * gone from the server; the outbox could not record it; the entry changed
 * since the agent saw it (read again, to be decided anew); no such conflict;
 * or a choice for it is already under way.
 */
export type ResolveOutcome =
  "done" | "notSent" | "failed" | "refused" | "gone" | "notStored" | "stale" | "missing" | "busy";

export const NO_SESSION = "尚未登录";
export const QUEUE_NOT_READ = "本机暂存库未能读取";
/** The reason of a commit the server answered without naming the entry as applied. */
export const NOT_CONFIRMED = "服务器未确认此修改";
/** The reason of an entry set aside after the server failed at it time after time. */
export const SERVER_FAILING = "服务器多次处理失败";

const NO_RUN: SyncRunResult = { synced: 0, conflicts: 0 };

function platformOnline(): boolean {
  return typeof navigator === "undefined" || typeof navigator.onLine !== "boolean"
    ? true
    : navigator.onLine;
}

/** The server's versions by row; a row given without a version maps to null. */
function baselineVersions(reply: BaselineReply | null | undefined): Map<string, string | null> {
  const versions = new Map<string, string | null>();
  for (const row of reply?.rows ?? []) {
    if (typeof row?.id === "string") versions.set(row.id, versionText(row.version));
  }
  return versions;
}

/** The one request that commits an entry. */
function commitRequest(entry: Entry): CommitRequest {
  return {
    ops: [
      {
        seq: entry.seq,
        op: entry.op,
        id: entry.id,
        payload: intendedRow(entry),
        baseV: entry.baseV,
      },
    ],
  };
}

/** How an entry stands against the server's version of its row. */
function against(entry: Entry, versions: Map<string, string | null>): "ok" | "conflict" | "gone" {
  if (entry.op !== "upsert" || !entry.baseV) return "ok";
  const server = versions.get(entry.id);
  if (server === undefined || server === null) return "gone";
  return server === entry.baseV ? "ok" : "conflict";
}

/**
 * Runs the queue of ledger edits that could not reach the server. The queue
 * is one state value (`queueState.ts`) moved by one reducer; this class only
 * runs the effects (server calls, outbox calls) and dispatches what came
 * back, and each change tells the listeners once. The outbox is the queue of
 * record: a change is shown once it confirmed it.
 */
export class SyncCoordinator implements EditHost {
  private state: QueueState;
  private readonly listeners = new Set<SyncListener>();
  private readonly api: SyncApi;
  private readonly now: () => number;
  private readonly outbox: Outbox;
  private readonly effects = new Set<Promise<unknown>>();
  private readonly rowSaves = new ScopedSerial();
  private readonly restoring = new Map<string, Promise<boolean>>();
  private readonly journal: Journal;
  private readonly host: SyncHostCommands | null;
  private installId: Promise<string | null> | null = null;
  private readonly backoff: RetryBackoff;

  constructor(options: SyncCoordinatorOptions) {
    this.api = options.api;
    this.now = options.now ?? Date.now;
    const seed = options.seed ?? !options.bridge.available;
    this.outbox =
      options.outbox ??
      (options.bridge.available
        ? new NativeOutbox(options.bridge, options.outboxPath, this.now)
        : new MemoryOutbox(seed ? SAMPLE_QUEUED_OPS : [], SAMPLE_LEDGER_ROWS, this.now));
    this.state = initialState(options.online ?? platformOnline());
    if (seed) this.rememberServerRows(SAMPLE_LEDGER_ROWS);
    this.host = options.host?.available ? options.host : null;
    this.journal =
      options.journal ?? (this.host ? new NativeJournal(this.host) : new MemoryJournal(this.now));
    this.backoff = new RetryBackoff({ now: this.now, random: options.random });
    if (typeof window !== "undefined") {
      window.addEventListener("online", () => void this.autoSync().catch(() => NO_RUN));
    }
  }

  /** The agent's journal, newest first. */
  journalEvents(limit = 50): Promise<JournalEvent[]> {
    const userId = this.state.session?.userId;
    return userId ? this.journal.list(userId, limit).catch(() => []) : Promise.resolve([]);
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

  /** The page's count of its own writes: pass it back with the rows of a list asked for now. */
  listAsked(): number {
    return this.state.writes;
  }

  /**
   * Rows of a list reply. `asOf` is `listAsked()` when the list was asked
   * for; a reply older than the page's own writes of a row leaves that row.
   */
  rememberServerRows(rows: readonly LedgerRow[], asOf: number = this.state.writes): void {
    this.dispatch({ type: "rowsLoaded", rows: rowsWithTextVersions(rows), asOf });
  }

  /** Rows of the agent's local copy; a row the page knows already stays as it knows it. */
  seedRows(rows: readonly LedgerRow[]): void {
    this.dispatch({ type: "rowsCopied", rows: rowsWithTextVersions(rows) });
  }

  /** The agent now logged in; brings that agent's queued edits back from the outbox. */
  async startSession(userId: string): Promise<void> {
    if (this.state.session?.userId !== userId) {
      if (this.state.session) this.endSession();
      this.dispatch({ type: "sessionStarted", userId });
    }
    await this.ensureRead(userId);
  }

  /** Logged out or expired: nothing of that agent is shown or sent any more. */
  endSession(): void {
    this.dispatch({ type: "sessionEnded" });
  }

  /** The editor of one opened row, for the agent logged in now; its saves run in order. */
  editRow(row: LedgerRow): RowEditor {
    return new RowEditor(this, row, this.state.session?.userId ?? null);
  }

  /** The row as the agent should see it: the freshest known copy, with their waiting edits on top. */
  shownRow(row: LedgerRow): LedgerRow {
    return selectShownRow(this.state, row);
  }

  saveField(
    userId: string | null,
    opened: LedgerRow,
    field: EditableLedgerField,
    value: string,
  ): Promise<SaveOutcome> {
    this.dispatch({ type: "rowSeen", row: opened });
    return this.rowSaves.run(opened.id, () => this.save(userId, opened, field, value));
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

  /**
   * A run the agent asked for ("立即同步"): it goes at once, whatever the
   * backoff. A run that went through a full batch while more entries wait
   * starts the next batch at once, until the queue is empty or a run stops.
   */
  async runSync(): Promise<SyncRunResult> {
    const session = this.state.session;
    if (this.state.syncing || !session) return NO_RUN;
    this.dispatch({ type: "syncStarted" });
    const run = { at: null as string | null };
    const chain: RunChain = { baseline: null, logs: [] };
    let synced = 0;
    try {
      for (let chained = 0; ; chained++) {
        let notes: RunNotes;
        try {
          notes = await this.track(this.oneRun(session.userId, run, chain));
        } catch (err) {
          // A later batch without its baseline still reports what the earlier ones did.
          if (synced === 0) throw err;
          break;
        }
        synced += notes.synced;
        chain.baseline = notes.nextBaseline;
        const more =
          notes.walkedFull &&
          notes.synced > 0 &&
          chained + 1 < CHAIN_LIMIT &&
          this.isCurrent(session.userId) &&
          selectBatch(this.state, 1).length > 0;
        if (!more) break;
      }
      return { synced, conflicts: selectView(this.state).conflictOps.length };
    } finally {
      // Written after the runs, not between them, where they would hold
      // back the outbox's writes for the next batch.
      for (const log of chain.logs) log();
      this.dispatch({ type: "syncEnded", at: run.at });
    }
  }

  /**
   * A run nobody asked for (the banner's and the periodic timer, the
   * network's return, an edit queued): while a backoff holds it does not go,
   * and the first of them after it ends does.
   */
  autoSync(): Promise<SyncRunResult> {
    return this.backoff.allows() ? this.runSync() : Promise.resolve(NO_RUN);
  }

  /** One run, journalled, and the backoff moved by how it ended. */
  private async oneRun(
    userId: string,
    run: { at: string | null },
    chain: RunChain,
  ): Promise<RunNotes> {
    const started = this.now();
    const notes: RunNotes = {
      failures: [],
      stop: null,
      walkedFull: false,
      synced: 0,
      nextBaseline: null,
    };
    let failed: unknown = null;
    try {
      await this.replay(userId, run, notes, chain.baseline);
    } catch (err) {
      failed = err;
      notes.stop = failureOf(err);
      notes.failures.push({ class: notes.stop.kind, reason: notes.stop.reason });
    }
    this.afterRun(notes);
    const detail = {
      startedAt: new Date(started).toISOString(),
      endedAt: new Date(this.now()).toISOString(),
      committed: notes.synced,
      conflicts: selectView(this.state).conflictOps.length,
      failures: notes.failures,
      elapsedMs: this.now() - started,
    };
    chain.logs.push(() => this.log(userId, "run", detail));
    if (failed !== null) throw failed;
    return notes;
  }

  /** A run that stopped at an unreachable server backs off; one that reached it clears the backoff. */
  private afterRun(notes: RunNotes): void {
    if (notes.stop?.kind === "unreachable") {
      this.backoff.failed(parseRetryAfter(notes.stop.retryAfter, this.now()));
    } else if (notes.stop?.kind !== "unauthorized") {
      this.backoff.reached();
    }
    this.dispatch({ type: "retryDue", at: this.backoff.nextAt });
  }

  private log(userId: string, event: string, detail: Record<string, unknown>): void {
    void this.track(this.journal.append(userId, event, detail).catch(() => undefined));
  }

  /** The outbox file's install id, asked once; null while the host cannot give it. */
  private commitInstallId(): Promise<string | null> {
    if (!this.installId) {
      const host = this.host;
      this.installId = host
        ? host.installId().then(
            (id) => id,
            () => {
              this.installId = null;
              return null;
            },
          )
        : Promise.resolve(randomInstallId());
    }
    return this.installId;
  }

  async resolveConflict(seq: number, choice: ConflictChoice): Promise<ResolveOutcome> {
    const entry = visibleEntries(this.state).find((e) => e.seq === seq && e.status === "conflict");
    if (!entry) return "missing";
    if (this.state.settling.includes(seq)) return "busy";
    this.dispatch({ type: "settleStarted", seq });
    let outcome: ResolveOutcome = "failed";
    try {
      if (choice === "local" && entry.op === "upsert" && entry.base && !entry.gone) {
        outcome = await this.track(this.keepLocal(seq));
        return outcome;
      }
      outcome = await this.track(this.discard(seq, entry.userId));
      if (outcome === "done") this.dispatch({ type: "serverChosen", id: entry.id });
      return outcome;
    } finally {
      this.dispatch({ type: "settleEnded", seq });
      this.log(entry.userId, "conflict_choice", {
        seq,
        id: entry.id,
        choice,
        outcome,
        fields: entry.fields,
      });
    }
  }

  /** Drops an entry set aside for the agent (the server refused it). */
  async discardSetAside(seq: number): Promise<ResolveOutcome> {
    const entry = visibleEntries(this.state).find((e) => e.seq === seq && e.status === "stuck");
    if (!entry) return "missing";
    if (this.state.settling.includes(seq)) return "busy";
    return this.discardSettling(entry);
  }

  /** Drops an entry as a settlement of its own: one at a time, and journalled. */
  private async discardSettling(entry: Entry): Promise<ResolveOutcome> {
    const seq = entry.seq;
    this.dispatch({ type: "settleStarted", seq });
    let outcome: ResolveOutcome = "failed";
    try {
      outcome = await this.track(this.discard(seq, entry.userId));
      return outcome;
    } finally {
      this.dispatch({ type: "settleEnded", seq });
      this.logDiscard(entry, outcome);
    }
  }

  /**
   * Drops one waiting entry the agent gave up on from the outbox dialog: a
   * conflict as "以服务器为准", one set aside as its discard, a pending one
   * only while no run may be sending it.
   */
  async discardEntry(seq: number): Promise<ResolveOutcome> {
    const entry = visibleEntries(this.state).find((e) => e.seq === seq);
    if (!entry) return "missing";
    if (entry.status === "conflict") return this.resolveConflict(seq, "server");
    if (entry.status === "stuck") return this.discardSetAside(seq);
    if (this.state.syncing || this.state.settling.includes(seq)) return "busy";
    return this.discardSettling(entry);
  }

  /** The agent asks for the edits set aside to be tried again. */
  async retryStuck(): Promise<void> {
    const stuck = visibleEntries(this.state).filter((x) => x.status === "stuck");
    for (const e of stuck) await this.track(this.mark(e.seq, "pending", 0));
    if (stuck.length > 0) this.log(stuck[0].userId, "retry", { seqs: stuck.map((e) => e.seq) });
    this.runSoon(false);
  }

  /** The agent asks for one entry set aside to be tried again, at once. */
  async retryEntry(seq: number): Promise<boolean> {
    const entry = visibleEntries(this.state).find((e) => e.seq === seq && e.status === "stuck");
    if (!entry || !(await this.track(this.mark(seq, "pending", 0)))) return false;
    this.log(entry.userId, "retry", { seq, id: entry.id });
    this.runSoon(false);
    return true;
  }

  private logDiscard(entry: Entry, outcome: ResolveOutcome): void {
    this.log(entry.userId, "discard", {
      seq: entry.seq,
      id: entry.id,
      status: entry.status,
      outcome,
      fields: entry.fields,
    });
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

  /** `auto`: nobody asked for it, so a backoff holds it back. */
  private runSoon(auto: boolean): void {
    void this.track((auto ? this.autoSync() : this.runSync()).catch(() => NO_RUN));
  }

  private entry(seq: number): Entry | undefined {
    return this.state.entries.find((e) => e.seq === seq);
  }

  private isCurrent(userId: string): boolean {
    return this.state.session?.userId === userId;
  }

  /** Reads the agent's entries from the outbox; one read at a time per agent. */
  private restore(userId: string): Promise<boolean> {
    const running = this.restoring.get(userId);
    if (running) return running;
    const read = (async () => {
      this.dispatch({ type: "restoreStarted", userId });
      try {
        const listing = await this.outbox.list(userId);
        this.dispatch({
          type: "restored",
          userId,
          entries: listing.entries,
          unreadable: listing.unreadable,
        });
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
    opened: LedgerRow,
    field: EditableLedgerField,
    value: string,
  ): Promise<SaveOutcome> {
    const id = opened.id;
    if (userId === null) return { kind: "notStored", reason: NO_SESSION };
    if (!storable(value)) return { kind: "notStored", reason: new OutboxError("content").message };
    const changes = fieldChanges(field, value);
    // A save made as the agent's session ended, or that waited behind the
    // row's earlier ones while another agent logged in, is never written
    // under another login: it is kept as the agent's.
    if (!this.isCurrent(userId)) {
      return this.track(this.queueSave(userId, opened, changes, false, "signedOut"));
    }
    // Without the agent's entries the page cannot tell whether the row has
    // one waiting, which a direct write would overtake.
    if (!(await this.track(this.ensureRead(userId))) || !this.isCurrent(userId)) {
      return this.track(this.queueSave(userId, opened, changes, false, "unread"));
    }
    if (waitingEntry(this.state.entries, userId, id)) {
      return this.track(this.queueSave(userId, opened, changes, false, "behind"));
    }
    let failure: ApiFailure;
    try {
      const reply = await this.api.updateLedgerRowField(id, field, value);
      this.dispatch({ type: "fieldSaved", id, changes, row: savedRow(reply, id) });
      return { kind: "saved" };
    } catch (err) {
      failure = failureOf(err);
    }
    switch (failure.kind) {
      case "refused":
        return { kind: "refused", reason: failure.reason };
      case "gone":
        return { kind: "gone" };
      case "unauthorized":
        return this.track(this.queueSave(userId, opened, changes, false, "signedOut"));
      case "unreachable":
        return this.track(
          this.queueSave(userId, opened, changes, failure.reached === "maybe", "queued"),
        );
    }
  }

  private async queueSave(
    userId: string,
    opened: LedgerRow,
    changes: Partial<LedgerRow>,
    maybeSaved: boolean,
    why: "queued" | "behind" | "unread" | "signedOut",
  ): Promise<SaveOutcome> {
    let seq: number;
    try {
      seq = await this.queue(userId, opened, changes);
    } catch (err) {
      return { kind: "notStored", reason: outboxReason(err) };
    }
    // The write may have been carried out though its reply was lost.
    if (maybeSaved) await this.markSent(seq, true);
    if (why === "signedOut") return { kind: "keptSignedOut" };
    if (this.isCurrent(userId)) this.runSoon(true);
    return why === "behind" ? { kind: "queuedBehind" } : { kind: "queued" };
  }

  /**
   * Queues the changes of one save and answers the entry that holds them.
   * The edit is built when the outbox takes it: onto the row's waiting
   * entry, or else on the freshest known row (the opened one when none)
   * with the agent's direct saves since. For an agent whose session ended
   * the entries come from a fresh read of their outbox. When the outbox
   * holds another entry than the page thought, it is read again and the
   * edit built once more.
   */
  private async queue(
    userId: string,
    opened: LedgerRow,
    changes: Partial<LedgerRow>,
  ): Promise<number> {
    const id = opened.id;
    for (let attempt = 0; ; attempt++) {
      const current = this.isCurrent(userId) && (await this.ensureRead(userId));
      const entries = current ? this.state.entries : (await this.outbox.list(userId)).entries;
      let edit: OutboxEdit | null = null;
      const build = (): OutboxEdit => {
        const held = current ? this.state.entries : entries;
        const waiting = waitingEntry(held, userId, id);
        const known = this.state.known[id];
        // The row the panel opened on stands in while the page knows none
        // fresher (the server's copy chosen meanwhile is read again).
        const base = known?.row ?? opened;
        edit = {
          id,
          base: structuredClone(base),
          baseV: base.version,
          fields: waiting ? changes : { ...(known?.overlay ?? {}), ...changes },
          onto: waiting?.seq ?? null,
        };
        return edit;
      };
      try {
        const seq = await this.outbox.enqueue(userId, build);
        const made = edit as OutboxEdit | null;
        if (made && current && this.isCurrent(userId)) {
          this.dispatch({ type: "edited", userId, seq, localTs: this.now(), ...made });
        } else if (this.isCurrent(userId)) {
          // Stored while the page could not read the agent's outbox: read it again.
          void this.restore(userId);
        }
        return seq;
      } catch (err) {
        if (!(err instanceof StaleEditError) || attempt > 0) throw err;
        if (this.isCurrent(userId) && !(await this.restore(userId))) throw err;
      }
    }
  }

  private async replay(
    userId: string,
    run: { at: string | null },
    notes: RunNotes,
    baseline: Promise<BaselineReply> | null,
  ): Promise<void> {
    if (!(await this.ensureRead(userId))) return;
    // Without the baseline nothing is decided; the caller hears why.
    const versions = baselineVersions(await (baseline ?? this.api.syncBaseline()));
    const installId = await this.commitInstallId();
    const walk: RunWalk = {
      userId,
      batch: selectBatch(this.state, SYNC_BATCH_LIMIT),
      versions,
      installId,
      reached: true,
      acked: true,
    };
    // The server sees one commit after another. Around each, the outbox
    // works in its shadow: while a commit travels, the entry after it is
    // checked and marked as sent, in the same write as the acknowledgement
    // of the commit before it.
    let next = this.nextToSend(walk, 0, null, notes);
    let ack: Ack | null = null;
    let walked: number;
    for (;;) {
      const { at, ready } = await next;
      if (!ready) {
        walked = at;
        break;
      }
      if (!walk.acked || !this.isCurrent(userId)) {
        await this.neverSent(ready);
        walked = at;
        break;
      }
      const answer = this.send(ready);
      next = this.nextToSend(walk, at + 1, ack, notes);
      ack = null;
      const outcome = await this.answered(walk, ready, await answer, notes);
      if (outcome === false) {
        const { ready: unsent } = await next;
        if (unsent) await this.neverSent(unsent);
        walked = at;
        break;
      }
      ack = outcome === true ? null : outcome;
    }
    notes.walkedFull = walk.batch.length === SYNC_BATCH_LIMIT && walked === walk.batch.length;
    // The next batch's baseline travels while the last acknowledgement is written.
    if (notes.walkedFull && this.isCurrent(userId)) {
      const next = this.api.syncBaseline();
      // Its failure is the next run's to report, if a next run there is.
      next.catch(() => undefined);
      notes.nextBaseline = next;
    }
    if (ack) await this.acknowledge(walk, notes, ack);
    if (walk.reached) run.at = new Date(this.now()).toISOString();
  }

  /**
   * The run's next entry from `from` on that is to be sent, marked in the
   * outbox as sent; entries that stand against the server's versions become
   * conflicts on the way. `ready` is null where the run stops.
   */
  private async nextToSend(
    walk: RunWalk,
    from: number,
    ack: Ack | null,
    notes: RunNotes,
  ): Promise<{ at: number; ready: Ready | null }> {
    try {
      return await this.nextToSendAfter(walk, from, ack, notes);
    } finally {
      // No entry took it along: it is written on its own.
      if (ack && !ack.written) await this.acknowledge(walk, notes, ack);
    }
  }

  private async nextToSendAfter(
    walk: RunWalk,
    from: number,
    ack: Ack | null,
    notes: RunNotes,
  ): Promise<{ at: number; ready: Ready | null }> {
    for (let at = from; at < walk.batch.length; at++) {
      const { seq } = walk.batch[at];
      if (!this.isCurrent(walk.userId)) return { at, ready: null };
      const entry = this.entry(seq);
      if (!entry || entry.status !== "pending" || this.state.settling.includes(seq)) continue;
      const stands = against(entry, walk.versions);
      // A commit whose reply this page lost is sent once more, the very same
      // request under the same key, though the row moved (maybe by it): a
      // server that applied it answers from memory; one that did not, or
      // that ignores keys, refuses the stale base, and it is the conflict.
      // Anything else that moved is a conflict without a request: an entry
      // changed since, or one this page never sent, may not be sent over
      // another's write on a server's base check alone.
      const lostKey = this.state.attempts[seq]?.lostKey;
      const repeat =
        stands === "conflict" &&
        entry.sent &&
        walk.installId !== null &&
        lostKey !== undefined &&
        lostKey === commitKey(walk.installId, seq, commitRequest(entry));
      if (stands !== "ok" && !repeat) {
        if (!(await this.setConflict(seq, entry.retry, stands === "gone")))
          return { at, ready: null };
        continue;
      }
      // An earlier request that may have reached the server keeps the mark
      // whatever becomes of this one.
      const sentBefore = entry.sent;
      const marked = ack
        ? this.acknowledgeThenMarkSent(walk, notes, ack, seq)
        : this.markSent(seq, true);
      if (!(await marked)) return { at, ready: null };
      const sending = this.entry(seq);
      if (!sending || !this.isCurrent(walk.userId)) return { at, ready: null };
      const request = commitRequest(sending);
      const key = walk.installId === null ? undefined : commitKey(walk.installId, seq, request);
      if (repeat && key !== lostKey) {
        // An edit joined it meanwhile: no longer the request that was lost.
        if (!(await this.setConflict(seq, sending.retry, false))) return { at, ready: null };
        continue;
      }
      return {
        at,
        ready: { seq, sending, payload: intendedRow(sending), request, key, sentBefore },
      };
    }
    return { at: walk.batch.length, ready: null };
  }

  /** The outbox lets go of a commit the server applied; counted once it did. */
  private async acknowledge(walk: RunWalk, notes: RunNotes, ack: Ack): Promise<void> {
    ack.written = true;
    if (await this.settleCommit(ack.seq, ack.payload, ack.version)) notes.synced += 1;
    else walk.acked = false;
  }

  /** `acknowledge`, and `seq` marked as sent in the same write of the outbox. */
  private async acknowledgeThenMarkSent(
    walk: RunWalk,
    notes: RunNotes,
    ack: Ack,
    seq: number,
  ): Promise<boolean> {
    ack.written = true;
    let done: SettledThenSent;
    try {
      done = await this.outbox.settleCommitThenSend(ack.seq, ack.payload, ack.version, seq);
    } catch {
      walk.acked = false;
      return false;
    }
    this.dispatch({
      type: "committed",
      seq: ack.seq,
      sent: ack.payload,
      version: ack.version,
      removed: done.settled !== "kept",
    });
    notes.synced += 1;
    this.dispatch(done.sent ? { type: "markedSent", seq, sent: true } : { type: "discarded", seq });
    return done.sent;
  }

  /** An entry made ready to go that the run stopped before: it never left. */
  private async neverSent(ready: Ready): Promise<void> {
    if (!ready.sentBefore) await this.markSent(ready.seq, false);
  }

  private send(ready: Ready): Promise<{ reply: unknown } | { err: unknown }> {
    const sent =
      ready.key === undefined
        ? this.api.syncCommit(ready.request)
        : this.api.syncCommit(ready.request, ready.key);
    return sent.then(
      (reply) => ({ reply }),
      (err: unknown) => ({ err }),
    );
  }

  /**
   * What the server's answer to one commit makes of its entry: false when
   * the run stops there, true when it goes on, and for a commit the server
   * applied, the acknowledgement the outbox is to write.
   */
  private async answered(
    walk: RunWalk,
    ready: Ready,
    answer: { reply: unknown } | { err: unknown },
    notes: RunNotes,
  ): Promise<boolean | Ack> {
    const { seq, sending, key, sentBefore } = ready;
    if ("err" in answer) {
      const failure = failureOf(answer.err);
      notes.failures.push({ seq, id: sending.id, class: failure.kind, reason: failure.reason });
      this.dispatch({
        type: "attempted",
        seq,
        attempt: {
          at: this.now(),
          failure: { kind: failure.kind, reason: failure.reason },
          ...(failure.reached === "maybe" && key !== undefined ? { lostKey: key } : {}),
        },
      });
      if (failure.reached === "no" && !sentBefore) await this.markSent(seq, false);
      switch (failure.kind) {
        case "unauthorized":
          walk.reached = false;
          notes.stop = failure;
          return false;
        case "unreachable":
          // The server never saw it, or failed at it: the run stops here.
          if (failure.serverError) await this.countFailure(seq);
          walk.reached = false;
          notes.stop = failure;
          return false;
        case "gone":
          return this.setConflict(seq, sending.retry, true);
        case "refused":
          return this.refused(seq, failure.reason);
      }
    }
    this.dispatch({ type: "attempted", seq, attempt: { at: this.now(), failure: null } });
    const proof = commitProof(answer.reply, seq, sending.id);
    if (!proof.applied) {
      notes.failures.push({ seq, id: sending.id, class: "refused", reason: NOT_CONFIRMED });
      return this.refused(seq, NOT_CONFIRMED);
    }
    // Counted once the outbox let go of it: an edit the outbox still holds
    // was not synced as far as the agent can tell.
    return { seq, payload: ready.payload, version: proof.version, written: false };
  }

  /**
   * A commit the server refused: when the row moved on the server since the
   * entry's base (whatever the refusal says), it is a conflict; else the
   * entry is set aside with the reason, and the run goes on without it.
   */
  private async refused(seq: number, reason: string): Promise<boolean> {
    const entry = this.entry(seq);
    if (!entry) return false;
    let stands: "ok" | "conflict" | "gone" = "ok";
    try {
      stands = against(entry, baselineVersions(await this.api.syncBaseline()));
    } catch {
      // Without the server's versions the refusal is taken as it came.
    }
    if (stands !== "ok") return this.setConflict(seq, entry.retry, stands === "gone");
    return this.mark(seq, "stuck", entry.retry, reason);
  }

  private setConflict(seq: number, retry: number, gone: boolean): Promise<boolean> {
    this.dispatch({ type: "rowsWanted" });
    return this.mark(seq, "conflict", retry, null, gone);
  }

  /**
   * Keeps the agent's changes over the server's. Each field the agent changed
   * is written on its own, so what another agent changed in the row's other
   * fields stays: the agent was shown only their own fields. An entry that
   * names no fields (written by an older version of the workbench) is sent
   * whole, as then nothing tells the agent's changes from the rest. Every
   * write goes under the entry's agent, or is not made.
   */
  private async keepLocal(seq: number): Promise<ResolveOutcome> {
    const entry = this.entry(seq);
    if (!entry) return "missing";
    const userId = entry.userId;
    const payload = intendedRow(entry)!;
    const changed = EDITABLE_LEDGER_FIELDS.filter((field) => field in entry.fields);
    let version: string | null = null;
    // Cleared after a failure only when nothing of it may have reached the server.
    let reached = entry.sent;
    if (!(await this.markSent(seq, true))) return "notStored";
    try {
      if (changed.length === 0) {
        // A whole row would make the row again were it deleted meanwhile.
        if (against(entry, baselineVersions(await this.api.syncBaseline())) === "gone") {
          if (!reached) await this.markSent(seq, false);
          return (await this.setConflict(seq, entry.retry, true)) ? "gone" : "notStored";
        }
        if (!this.isCurrent(userId)) return "failed";
        version = savedVersion(await this.api.upsertLedgerRows([payload]), entry.id);
        reached = true;
      }
      for (const field of changed) {
        if (!this.isCurrent(userId)) return "failed";
        const value = String(entry.fields[field] ?? "");
        const reply = await this.api.updateLedgerRowField(entry.id, field, value);
        reached = true;
        this.dispatch({
          type: "fieldSaved",
          id: entry.id,
          changes: fieldChanges(field, value),
          row: savedRow(reply, entry.id),
        });
      }
    } catch (err) {
      const failure = failureOf(err);
      if (failure.reached === "no" && !reached) await this.markSent(seq, false);
      switch (failure.kind) {
        case "unauthorized":
          return "failed";
        case "gone":
          return (await this.setConflict(seq, entry.retry, true)) ? "gone" : "notStored";
        case "refused":
          return (await this.mark(seq, "stuck", entry.retry, failure.reason))
            ? "refused"
            : "notStored";
        case "unreachable":
          return (await this.mark(seq, "pending", entry.retry)) ? "notSent" : "failed";
      }
    }
    return (await this.settleCommit(seq, payload, version)) ? "done" : "notStored";
  }

  private async discard(seq: number, userId: string): Promise<ResolveOutcome> {
    const shown = () => {
      const entry = this.entry(seq);
      return entry && intendedRow(entry);
    };
    try {
      await this.outbox.discard(seq, shown);
    } catch (err) {
      // Another page added to it since: the agent decides again on what it holds now.
      if (!(err instanceof StaleEditError)) return "notStored";
      await this.track(this.restore(userId));
      return "stale";
    }
    this.dispatch({ type: "discarded", seq });
    return "done";
  }

  /** A server error (500 and the like): counted, and set aside at the limit. */
  private async countFailure(seq: number): Promise<void> {
    const entry = this.entry(seq);
    if (!entry) return;
    const retry = entry.retry + 1;
    if (retry >= STUCK_RETRY_LIMIT) await this.mark(seq, "stuck", retry, SERVER_FAILING);
    else await this.mark(seq, "pending", retry);
  }

  /** Writes an entry's status; false when the outbox could not, or no longer has it. */
  private mark(
    seq: number,
    status: OpStatus,
    retry: number,
    reason: string | null = null,
    gone = false,
  ): Promise<boolean> {
    return this.change(seq, this.outbox.mark(seq, status, retry), {
      type: "marked",
      seq,
      status,
      retry,
      reason,
      gone,
    });
  }

  /**
   * Notes in the outbox whether a request carrying the entry may have
   * reached the server: set before a commit leaves, so that should the page
   * die before the outbox hears how it ended, the entry is known to be
   * possibly on the server already; cleared when its failure proves it did
   * not get there.
   */
  private markSent(seq: number, sent: boolean): Promise<boolean> {
    return this.change(seq, this.outbox.markSent(seq, sent), { type: "markedSent", seq, sent });
  }

  /** Shows what the outbox did to an entry; an entry it no longer has goes. */
  private async change(seq: number, done: Promise<boolean>, action: QueueAction): Promise<boolean> {
    let existed: boolean;
    try {
      existed = await done;
    } catch {
      return false;
    }
    this.dispatch(existed ? action : { type: "discarded", seq });
    return existed;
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
    try {
      removed = (await this.outbox.settleCommit(seq, payload, version)) !== "kept";
    } catch {
      return false;
    }
    this.dispatch({ type: "committed", seq, sent: payload, version, removed });
    return true;
  }
}
