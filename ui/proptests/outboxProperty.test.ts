import fc from "fast-check";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { expect, it } from "vitest";
import type { EditableLedgerField, LedgerRow, QueuedOp } from "../core/records";
import { NativeSyncBridge } from "../core/sync/NativeSyncBridge";
import { selectShownRow } from "../core/sync/queueState";
import { type SaveOutcome } from "../core/sync/RowEditor";
import { SAMPLE_LEDGER_ROWS } from "../core/sync/samples";
import { SyncCoordinator } from "../core/sync/SyncCoordinator";
import { InvokeHost } from "./invokeHost";
import { AGENTS, caseArb, FIELDS, ROWS, type Alone, type Step } from "./steps";
import { VersionedServer, type ServerWrite } from "./versionedServer";

const BINARY = process.env.VQR_INVOKE ?? resolve(__dirname, "../../build/bin/vqr-invoke");
const BUNDLE_ID = process.env.VQR_BUNDLE_ID ?? "example.qarvel.desktop";
const RUNS = Number(process.env.VQR_PROPERTY_RUNS ?? 200);
// A failure prints its seed and path; both given again replay that very case.
const SEED = process.env.VQR_PROPERTY_SEED ? Number(process.env.VQR_PROPERTY_SEED) : undefined;
const PATH = process.env.VQR_PROPERTY_PATH;
// Reports the first failure as found, without shrinking it (shrinking a hang takes long).
const FIRST_FAILURE = process.env.VQR_PROPERTY_FIRST_FAILURE === "1";

/** One turn of the event loop, so that I/O replies arrive. */
const settle = () => new Promise((resolve) => setImmediate(resolve));

/** A step that never ends is a finding too: something waits for what cannot come. */
const STEP_LIMIT_MS = 30_000;

async function within<T>(work: Promise<T>, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not end`)), STEP_LIMIT_MS);
  });
  try {
    return await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/** One edit as the agent made it; its value is unique, so every copy of it can be traced. */
interface Edit {
  seq: number;
  agent: string;
  id: string;
  field: EditableLedgerField;
  value: string;
  reported: boolean;
  /** When the save ended, counted over the desk; a later save of the field wins. */
  endedAt: number;
  landed: boolean;
  applied: number;
  discarded: boolean;
}

/** One outbox entry as "sync_list" gives it. */
interface Listed {
  seq: number;
  id: string;
  status: string;
  baseV: string | null;
  payload: Record<string, unknown> | null;
  fields?: Record<string, unknown> | null;
  sent?: boolean;
}

/** What an entry would send: its row with the agent's changed fields on top. */
function content(entry: Listed): Record<string, unknown> {
  return { ...(entry.payload ?? {}), ...(entry.fields ?? {}) };
}

/** Whether a save's outcome says the edit is kept: on the server or in the outbox. */
function stored(outcome: SaveOutcome): boolean {
  switch (outcome.kind) {
    case "saved":
    case "queued":
    case "queuedBehind":
    case "keptSignedOut":
      return true;
    case "unchanged":
    case "refused":
    case "gone":
    case "notStored":
      return false;
  }
}

/** A panel the agent keeps open on the row as the table showed it then. */
interface Panel {
  id: string;
  editor: ReturnType<SyncCoordinator["editRow"]>;
}

/**
 * A desk with a page (coordinator), the real outbox in a `vqr-invoke`
 * process over one store file that outlives restarts and crashes, and the
 * server.
 */
class Desk {
  readonly dir = mkdtempSync(join(tmpdir(), "vqr-outbox-property-"));
  // The one outbox path the host accepts: its data folder under this data home.
  readonly dbPath = join(this.dir, "data", BUNDLE_ID, "vqr_outbox.sqlite3");
  readonly server = new VersionedServer(
    ROWS.map((id, i) => ({ ...structuredClone(SAMPLE_LEDGER_ROWS[i]), id, version: "1" })),
  );
  readonly edits: Edit[] = [];
  readonly byValue = new Map<string, Edit>();
  readonly violations: string[] = [];
  readonly inFlight: Promise<unknown>[] = [];
  /** Rows with a save that hangs: that row's later saves wait behind it. */
  readonly hangingRows = new Set<string>();
  panels: Panel[] = [];
  /** The agent whose token the page holds; null before the first login. */
  agent: string | null = null;
  host!: InvokeHost;
  coordinator!: SyncCoordinator;
  /** A second page wrote to the outbox since this page last read it. */
  private stale = false;
  /** Outbox entries a second page made or joined: this page's writes are another's to them. */
  private readonly secondPageEntries = new Set<number>();
  /** Rows a second page edited: this page cannot know what it queued. */
  readonly secondPageRows = new Set<string>();
  private life = { alive: true };
  private settlingLocally: string | null = null;
  private releasing = false;
  private counter = 0;
  /** The rows the table holds: the last list delivered, row by row. */
  private readonly tableRows = new Map<string, LedgerRow>();
  /** List replies asked for at one step, delivered at a later one. */
  private readonly lateLoads: { rows: LedgerRow[]; asOf: number }[] = [];
  /** The number of re-reads the page asked for that the table has made. */
  private rowsWanted = 0;
  /** Server writes the table has seen in a fresh list. */
  private loadedWrites = 0;

  constructor() {
    this.server.onWrite = (write) => this.watch(write);
    this.server.onRecreate = (id, via, agent) =>
      this.violations.push(`(i) ${via} by ${agent} makes deleted row ${id} again`);
  }

  /** A list asked for and delivered now, as the table loads it. */
  private loadFresh(): void {
    const rows = [...this.server.rows.values()].map((row) => structuredClone(row));
    this.deliver(rows, this.coordinator.listAsked());
    this.loadedWrites = this.server.writes.length;
  }

  private deliver(rows: LedgerRow[], asOf: number): void {
    this.coordinator.rememberServerRows(rows, asOf);
    for (const row of rows) this.tableRows.set(row.id, structuredClone(row));
  }

  async boot(): Promise<void> {
    const life = { alive: true };
    this.life = life;
    this.host = new InvokeHost(BINARY, join(this.dir, "data"));
    await this.host.invoke("sync_init", { dbPath: this.dbPath });
    this.coordinator = this.page(life, this.host);
    this.panels = [];
    this.stale = false;
    this.rowsWanted = 0;
    // A new page has no table yet, and no list of the old one arrives.
    this.lateLoads.length = 0;
    this.tableRows.clear();
    if (this.agent) await this.coordinator.startSession(this.agent);
  }

  private page(life: { alive: boolean }, host: InvokeHost, name = "main"): SyncCoordinator {
    const bridge = new NativeSyncBridge(true, host.invoke);
    return new SyncCoordinator({
      api: this.server.client(
        () => life.alive,
        () => this.agent,
        name,
      ),
      bridge,
      host: bridge,
      outboxPath: async () => this.dbPath,
      online: true,
    });
  }

  async close(): Promise<void> {
    this.life.alive = false;
    this.server.releaseSlow();
    await within(Promise.allSettled(this.inFlight), "the last saves").catch(() => undefined);
    await this.host.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  private newEdit(id: string, field: EditableLedgerField): Edit {
    const edit: Edit = {
      seq: ++this.counter,
      agent: this.agent!,
      id,
      field,
      value: `${this.agent}:${this.counter}`,
      reported: false,
      endedAt: 0,
      landed: false,
      applied: 0,
      discarded: false,
    };
    this.edits.push(edit);
    this.byValue.set(edit.value, edit);
    return edit;
  }

  private report(edit: Edit, stored: boolean): void {
    edit.reported = stored;
    edit.endedAt = ++this.counter;
  }

  private openPanel(id: string): Panel {
    // The table shows the row as its last load brought it; a deleted row as
    // the page saw it last.
    const fresh = this.server.rows.get(id);
    const row = structuredClone(fresh ?? this.tableRows.get(id) ?? SAMPLE_LEDGER_ROWS[0]);
    if (fresh) this.coordinator.rememberServerRows([row]);
    else row.id = id;
    const panel = { id, editor: this.coordinator.editRow(row) };
    this.panels.push(panel);
    return panel;
  }

  async step(step: Step): Promise<void> {
    const work =
      step.t === "pair"
        ? Promise.all([this.coordinator.runSync().catch(() => undefined), this.alone(step.with)])
        : this.alone(step);
    await within(
      work.then(() => this.coordinator.settled()),
      "the step",
    );
    // As the table does: the page asked for the rows again (a conflict, or
    // the server's copy chosen), so they are read.
    if (this.life.alive && this.coordinator.snapshot().rowsWanted > this.rowsWanted) {
      this.rowsWanted = this.coordinator.snapshot().rowsWanted;
      this.loadFresh();
    }
  }

  private async alone(step: Alone): Promise<void> {
    const c = this.coordinator;
    switch (step.t) {
      case "open":
        this.openPanel(ROWS[step.row]);
        break;
      case "load":
        if (step.late) {
          const rows = [...this.server.rows.values()].map((row) => structuredClone(row));
          this.lateLoads.push({ rows, asOf: c.listAsked() });
        } else this.loadFresh();
        break;
      case "deliver": {
        const late = this.lateLoads.shift();
        if (late) this.deliver(late.rows, late.asOf);
        break;
      }
      case "blurUnchanged": {
        if (!this.agent) return;
        const open = this.panels.filter((p) => p.id === ROWS[step.row]);
        const panel = step.panel < open.length ? open[step.panel] : this.openPanel(ROWS[step.row]);
        const writes = this.server.writes.length;
        const shown = panel.editor.shownValues()[step.field] ?? "";
        const outcome = await panel.editor.save(step.field, shown);
        if (outcome.kind !== "unchanged" || this.server.writes.length !== writes) {
          this.violations.push(
            `(n) leaving ${panel.id}.${step.field} unchanged gave ${outcome.kind} and ${this.server.writes.length - writes} writes`,
          );
        }
        break;
      }
      case "serverDelete":
        this.server.remove(ROWS[step.row]);
        break;
      case "baselineGap":
        this.server.baselineGaps.push({ id: ROWS[step.row], as: step.as });
        break;
      case "unconfirmed":
        this.server.unconfirmedCommits += 1;
        break;
      case "refuse":
        this.server.refuseNext(step.via, step.how);
        break;
      case "expireTyping": {
        // Typed but not left; the token expires; a run meets the 401 and the
        // root ends the session; the panel goes, saving what was typed.
        if (!this.agent || this.coordinator.snapshot().session?.userId !== this.agent) return;
        const panel = this.openPanel(ROWS[step.row]);
        const edit = this.newEdit(panel.id, step.field);
        this.server.agent = null;
        await c.runSync().catch(() => undefined);
        c.endSession();
        this.panels = [];
        const saved = panel.editor.save(step.field, edit.value).then((outcome) => {
          this.report(edit, stored(outcome));
        });
        // Behind a save that hangs it ends at the next release.
        if (this.hangingRows.has(panel.id)) this.inFlight.push(saved);
        else await saved;
        break;
      }
      case "settleLate": {
        const conflicts = c.view().conflictOps.filter((op) => !op.gone);
        if (conflicts.length === 0 || !this.agent) return;
        const op = conflicts[step.pick % conflicts.length];
        const owner = this.agent;
        this.settlingLocally = op.id;
        this.server.patchMode = "late";
        const hanging = this.server.hanging;
        let done = false;
        const choice = c.resolveConflict(op.seq, "local").finally(() => {
          done = true;
        });
        while (!done && this.server.hanging === hanging) await settle();
        this.server.patchMode = "up";
        // The agent logs out and another logs in while the write is under way.
        c.endSession();
        this.panels = [];
        this.agent = AGENTS[step.agent];
        this.server.agent = this.agent;
        this.stale = false;
        const login = c.startSession(this.agent);
        this.release();
        await Promise.all([choice, login, ...this.inFlight.splice(0)]);
        this.hangingRows.clear();
        this.settlingLocally = null;
        void owner;
        break;
      }
      case "edit": {
        if (!this.agent) return;
        const open = this.panels.filter((p) => p.id === ROWS[step.row]);
        const panel = step.panel < open.length ? open[step.panel] : this.openPanel(ROWS[step.row]);
        const edit = this.newEdit(panel.id, step.field);
        this.server.patchMode = step.mode;
        const hanging = this.server.hanging;
        let done = false;
        const saved = panel.editor.save(step.field, edit.value).then((outcome) => {
          this.report(edit, stored(outcome));
          done = true;
        });
        if (step.mode === "slow" || step.mode === "late" || this.hangingRows.has(panel.id)) {
          // The agent moves on while the save hangs, or waits behind one
          // that does; they end at a later release.
          const behind = this.hangingRows.has(panel.id);
          this.inFlight.push(saved);
          this.hangingRows.add(panel.id);
          while (!behind && !done && this.server.hanging === hanging) await settle();
        } else {
          await saved;
        }
        this.server.patchMode = "up";
        break;
      }
      case "release":
        this.release();
        await Promise.allSettled(this.inFlight.splice(0));
        this.hangingRows.clear();
        break;
      case "run": {
        const outages = this.server.unreachableAnswers;
        const baselineDown = this.server.baselineFailures;
        await c.runSync().catch(() => undefined);
        await c.settled();
        this.checkRunWentOn(outages, baselineDown);
        break;
      }
      case "serverChange":
        this.server.change(ROWS[step.row], step.field, `server:${++this.counter}`);
        break;
      case "commitFails":
        this.server.commitFailures += step.times;
        break;
      case "baselineDown":
        this.server.baselineFailures += 1;
        break;
      case "loseReply":
        this.server.loseNextReply(step.via);
        break;
      case "expire":
        this.server.agent = null;
        break;
      case "login":
        // As the root does on a 401 or a log-out, then at the next login:
        // the panels go with the session.
        c.endSession();
        this.panels = [];
        this.agent = AGENTS[step.agent];
        this.server.agent = this.agent;
        if (step.listFails > 0) this.host.failNext("sync_list", step.listFails);
        this.stale = false;
        this.secondPageRows.clear();
        await c.startSession(this.agent);
        break;
      case "restart":
        this.pageDies();
        await c.settled();
        this.life.alive = false;
        await this.host.stop();
        // The old page's hanging saves hold up nothing on the new page.
        this.hangingRows.clear();
        await this.boot();
        break;
      case "crash": {
        // The host dies at one of the calls the action makes, with the page.
        this.pageDies();
        this.host.killAfter(step.after);
        if (step.during === "run") {
          await c.runSync().catch(() => undefined);
        } else if (this.agent) {
          const id = ROWS[step.row];
          const edit = this.newEdit(id, "note");
          this.server.patchMode = "down";
          const saved = this.openPanel(id)
            .editor.save("note", edit.value)
            .then((outcome) => {
              this.report(edit, stored(outcome));
            });
          // Behind a save that hangs it goes down with the page.
          if (this.hangingRows.has(id)) this.inFlight.push(saved);
          else await saved;
          this.server.patchMode = "up";
        }
        await c.settled().catch(() => undefined);
        this.host.kill();
        this.life.alive = false;
        this.server.releaseSlow();
        await Promise.allSettled(this.inFlight.splice(0));
        this.hangingRows.clear();
        await this.host.stop();
        await this.boot();
        break;
      }
      case "secondPage": {
        // Another page on the same outbox file, offline, makes one edit.
        if (!this.agent) return;
        const second = this.page(this.life, this.host, "second");
        await second.startSession(this.agent);
        const id = ROWS[step.row];
        const edit = this.newEdit(id, step.field);
        this.server.patchMode = "down";
        const row = structuredClone(
          this.server.rows.get(id) ?? this.tableRows.get(id) ?? SAMPLE_LEDGER_ROWS[0],
        );
        row.id = id;
        const outcome = await second.editRow(row).save(step.field, edit.value);
        this.server.patchMode = "up";
        this.report(edit, stored(outcome));
        await second.settled();
        second.endSession();
        this.stale = true;
        const listing = (await this.host.invoke("sync_list", { userId: this.agent })) as {
          entries: Listed[];
        };
        for (const x of listing.entries) {
          if (content(x)[step.field] === edit.value) this.secondPageEntries.add(x.seq);
        }
        this.secondPageRows.add(id);
        break;
      }
      case "settle": {
        const conflicts = c.view().conflictOps;
        if (conflicts.length === 0) return;
        const op = conflicts[step.pick % conflicts.length];
        const payload = structuredClone(op.payload);
        this.settlingLocally = step.choice === "local" ? op.id : null;
        const choices = [c.resolveConflict(op.seq, step.choice)];
        if (step.twice) choices.push(c.resolveConflict(op.seq, step.choice));
        const outcomes = await Promise.all(choices);
        this.settlingLocally = null;
        if ((step.choice === "server" || op.gone) && outcomes.includes("done")) {
          for (const e of this.edits) {
            if (e.agent === this.agent && e.id === op.id && !e.landed) {
              if (payload?.[e.field] === e.value) e.discarded = true;
            }
          }
        }
        break;
      }
    }
  }

  /** Lets every hanging field save end; a late one lands as it was sent, before any conflict. */
  private release(): void {
    this.releasing = true;
    try {
      this.server.releaseSlow();
    } finally {
      this.releasing = false;
    }
  }

  /**
   * The page is about to die with what it was doing: any request of it
   * still under way may have reached the server without its answer arriving.
   */
  private pageDies(): void {
    for (const agent of AGENTS) {
      for (const id of ROWS) this.server.mayHaveReached.add(`${agent}:${id}`);
    }
  }

  /**
   * (j) A run that met no outage leaves nothing pending: an entry the
   * server refused is set aside and never holds back another row's entry.
   */
  private checkRunWentOn(outages: number, baselineDown: number): void {
    const c = this.coordinator;
    const session = c.snapshot().session;
    if (!this.life.alive || this.stale || !this.agent || session?.userId !== this.agent) return;
    if (session.restore !== "read" || this.server.agent !== this.agent) return;
    if (this.server.unreachableAnswers !== outages || this.server.baselineFailures !== baselineDown)
      return;
    const waiting = c
      .snapshot()
      .entries.filter((e) => e.userId === this.agent && e.status === "pending");
    if (waiting.length > 0) {
      this.violations.push(
        `(j) a run that met no outage left ${waiting.map((e) => `${e.seq}/${e.id}`).join(", ")} pending`,
      );
    }
  }

  /** Checks every write as it reaches the server. */
  private watch(write: ServerWrite): void {
    for (const [field, value] of Object.entries(write.fields)) {
      const edit = typeof value === "string" ? this.byValue.get(value) : undefined;
      const changes = write.before[field] !== value;
      // (h) A whole-row write never carries a field's older value, not even
      // where the agent chose the local copy: that writes the agent's fields.
      // A field save of this page carries a value the agent just typed; an
      // older one is the panel's copy written back over someone's change.
      const ownFieldSave = write.via === "field" && write.agent !== null;
      if (
        changes &&
        (write.via !== "field" || (ownFieldSave && this.settlingLocally !== write.id)) &&
        FIELDS.includes(field as EditableLedgerField) &&
        (this.server.history.get(`${write.id}.${field}`) ?? []).includes(value)
      ) {
        this.violations.push(
          `(h) ${write.via} of ${write.id} puts ${field} back to ${String(value)} over ${String(write.before[field])}`,
        );
      }
      if (!edit || edit.field !== field) continue;
      // Only a write that changes the field applies the edit; a whole row
      // carrying a value the server already has applies nothing.
      if (changes) {
        edit.applied += 1;
        // Keeping the local copy writes it again on purpose, over whatever came since.
        if (edit.applied > 1 && this.settlingLocally !== write.id) {
          this.violations.push(`(b) ${edit.value} applied twice`);
        }
        // Nothing of an agent's is written under another's login, not even
        // when keeping the local copy.
        if (write.agent !== edit.agent) {
          this.violations.push(`(f) ${edit.value} sent under ${write.agent}'s login`);
        }
      }
      edit.landed = true;
      if (edit.discarded) this.violations.push(`(c) discarded ${edit.value} reached the server`);
    }
    // A save that left before the row's conflict arose may land after it.
    if (write.agent !== null && write.agent === this.agent && this.life.alive && !this.releasing) {
      const conflicted = this.coordinator.view().conflictOps.some((op) => op.id === write.id);
      if (conflicted && this.settlingLocally !== write.id) {
        this.violations.push(`(d) ${write.via} of ${write.id} while it is in conflict`);
      }
    }
  }

  async check(): Promise<string[]> {
    const problems = [...this.violations];
    // Edits reported before the outbox is read; one reported meanwhile is checked next time.
    const reported = new Set(this.edits.filter((e) => e.reported));
    const listings = new Map<string, Listed[]>();
    for (const agent of AGENTS) {
      const listing = (await this.host.invoke("sync_list", { userId: agent })) as {
        entries: Listed[];
      };
      listings.set(agent, listing.entries);
    }
    const holds = (e: Edit) =>
      listings.get(e.agent)!.some((x) => x.id === e.id && content(x)[e.field] === e.value);
    for (const e of this.edits) {
      // Saves of one field end in the order they were made on one page; on
      // two pages the one that ends later wins.
      const superseded = this.edits.some(
        (later) =>
          later !== e &&
          later.reported &&
          later.endedAt > e.endedAt &&
          later.agent === e.agent &&
          later.id === e.id &&
          later.field === e.field,
      );
      if (reported.has(e) && !e.landed && !e.discarded && !superseded && !holds(e)) {
        problems.push(`(a) ${e.value} neither on the server nor in the outbox`);
      }
      if (e.discarded && holds(e)) problems.push(`(c) discarded ${e.value} back in the outbox`);
    }
    for (const [agent, entries] of listings) {
      for (const entry of entries) {
        if (entry.status !== "conflict" || entry.sent || entry.baseV === null) continue;
        // (g) A conflict says someone else changed the row after the entry's
        // base: another agent or device, or another page on the same outbox,
        // which this page cannot know of. The agent's own write counts only
        // when its version was never told.
        const base = Number(entry.baseV);
        const cause =
          this.server.deleted.has(entry.id) ||
          this.server.unlisted.has(entry.id) ||
          this.server.writes.some(
            (w) =>
              w.id === entry.id &&
              w.version > base &&
              (w.agent !== agent ||
                !w.told ||
                w.page === "second" ||
                this.secondPageEntries.has(entry.seq)),
          );
        if (!cause) {
          const since = this.server.writes
            .filter((w) => w.id === entry.id && w.version > base)
            .map((w) => `${w.via} v${w.version} by ${w.agent}/${w.page}`);
          problems.push(
            `(g) ${agent}'s entry ${entry.seq} of ${entry.id} at v${base} in conflict with nobody: ${since.join(", ")}`,
          );
        }
      }
    }
    // (n) A key goes with one body: an entry changed after it was sent goes under a new key.
    for (const key of this.server.keysReused.splice(0)) {
      problems.push(`(n) commit key ${key} sent again with another body`);
    }
    for (const [agent, entries] of listings) {
      // (k) An entry is marked as maybe on the server only when a request
      // carrying it may have got there.
      for (const entry of entries) {
        if (entry.sent && !this.server.mayHaveReached.has(`${agent}:${entry.id}`)) {
          problems.push(`(k) ${agent}'s entry ${entry.seq} of ${entry.id} marked sent, never sent`);
        }
      }
    }
    const session = this.coordinator.snapshot().session;
    if (
      this.agent &&
      !this.stale &&
      session?.userId === this.agent &&
      session.restore === "failed"
    ) {
      // (l) An outbox the page could not read is said so, never shown as empty.
      if (this.coordinator.view().outboxUnread !== true) {
        problems.push("(l) the outbox could not be read and the screen does not say so");
      }
    } else if (this.agent && !this.stale && session?.userId === this.agent) {
      // (e′) The page shows what the outbox holds, entry by entry.
      const entries = listings.get(this.agent)!;
      const count = (status: string) => entries.filter((x) => x.status === status).length;
      const view = this.coordinator.view();
      const shown = {
        conflict: view.conflictOps.length,
        pending: view.pendingCount,
        stuck: view.stuckCount,
      };
      const held = {
        conflict: count("conflict"),
        pending: count("pending"),
        stuck: count("stuck"),
      };
      if (JSON.stringify(shown) !== JSON.stringify(held)) {
        problems.push(`(e) screen ${JSON.stringify(shown)} but outbox ${JSON.stringify(held)}`);
      }
      const pageConflicts = view.conflictOps.map((op: QueuedOp) => ({
        seq: op.seq,
        id: op.id,
        content: FIELDS.map((f) => op.payload?.[f]),
      }));
      const heldConflicts = entries
        .filter((x) => x.status === "conflict")
        .map((x) => ({ seq: x.seq, id: x.id, content: FIELDS.map((f) => content(x)[f]) }));
      if (JSON.stringify(pageConflicts) !== JSON.stringify(heldConflicts)) {
        problems.push(
          `(e′) conflicts shown ${JSON.stringify(pageConflicts)} but held ${JSON.stringify(heldConflicts)}`,
        );
      }
    }
    return problems;
  }

  /**
   * (m) After a fresh list or a run, the rows the table would show are the
   * server's rows with the agent's waiting edits on top, for every row no
   * one else wrote since the table's last fresh list.
   */
  shownRowsProblems(): string[] {
    const c = this.coordinator;
    const session = c.snapshot().session;
    if (!this.life.alive || this.stale || !this.agent || session?.userId !== this.agent) return [];
    if (session.restore !== "read") return [];
    const since = this.server.writes.slice(this.loadedWrites);
    const problems: string[] = [];
    for (const [id, server] of this.server.rows) {
      const table = this.tableRows.get(id);
      if (!table) continue;
      const foreign = since.some(
        (w) => w.id === id && (w.agent !== this.agent || w.page !== "main"),
      );
      if (foreign || this.secondPageRows.has(id)) continue;
      let expected: Record<string, unknown> = { ...server };
      for (const e of c.snapshot().entries) {
        if (e.userId === this.agent && e.id === id) expected = { ...expected, ...e.fields };
      }
      const shown = selectShownRow(c.snapshot(), table);
      for (const field of FIELDS) {
        if (shown[field] !== expected[field]) {
          problems.push(
            `(m) ${id}.${field} shows ${String(shown[field])}, the server and the outbox make ${String(expected[field])}`,
          );
        }
      }
    }
    return problems;
  }
}

let repeatsAnswered = 0;

it(
  "the queue keeps every edit once, shows the outbox truly and sends each under its agent",
  async () => {
    await fc.assert(
      fc.asyncProperty(caseArb, async ({ steps, ...manners }) => {
        const desk = new Desk();
        Object.assign(desk.server, manners);
        try {
          await desk.boot();
          await desk.step({ t: "login", agent: 0, listFails: 0 });
          for (const [i, step] of steps.entries()) {
            await desk.step(step).catch((err: Error) => {
              throw new Error(`step ${i} ${JSON.stringify(step)}: ${err.message}`);
            });
            const problems = await desk.check();
            const fresh = (step.t === "load" && !step.late) || step.t === "run";
            if (fresh) problems.push(...desk.shownRowsProblems());
            expect(problems, `after step ${i} ${JSON.stringify(step)}`).toEqual([]);
          }
        } finally {
          repeatsAnswered += desk.server.repeatsAnswered;
          await desk.close();
        }
      }),
      { numRuns: RUNS, seed: SEED, path: PATH, endOnFailure: FIRST_FAILURE, verbose: 1 },
    );
    // Lost commit replies were retried under their keys and ended as commits.
    if (RUNS >= 200 && SEED === undefined) expect(repeatsAnswered).toBeGreaterThan(0);
    console.log(`commit repeats answered from memory: ${repeatsAnswered}`);
  },
  60 * 60_000,
);
