import fc from "fast-check";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { expect, it } from "vitest";
import type { EditableLedgerField, LedgerRow } from "../core/records";
import { NativeSyncBridge, type NativeOutboxListing } from "../core/sync/NativeSyncBridge";
import { SAMPLE_LEDGER_ROWS } from "../core/sync/samples";
import { SyncCoordinator, type ConflictChoice } from "../core/sync/SyncCoordinator";
import { InvokeHost } from "./invokeHost";
import { VersionedServer, type SaveMode, type ServerWrite } from "./versionedServer";

const BINARY = process.env.VQR_INVOKE ?? resolve(__dirname, "../../build/bin/vqr-invoke");
const RUNS = Number(process.env.VQR_PROPERTY_RUNS ?? 150);
// A failure prints its seed and path; both given again replay that very case.
const SEED = process.env.VQR_PROPERTY_SEED ? Number(process.env.VQR_PROPERTY_SEED) : undefined;
const PATH = process.env.VQR_PROPERTY_PATH;

const AGENTS = ["agent-1", "agent-2"];
const ROWS = ["R1", "R2", "R3"];
const FIELDS: EditableLedgerField[] = ["owner", "note"];

type Step =
  | { t: "edit"; row: number; field: EditableLedgerField; mode: SaveMode }
  | { t: "release" }
  | { t: "run" }
  | { t: "serverChange"; row: number; field: EditableLedgerField }
  | { t: "commitFails" }
  | { t: "expire" }
  | { t: "login"; agent: number }
  | { t: "restart" }
  | { t: "settle"; pick: number; choice: ConflictChoice };

/** One turn of the event loop, so that I/O replies arrive. */
const settle = () => new Promise((resolve) => setImmediate(resolve));

/** One edit as the agent made it; its value is unique, so every copy of it can be traced. */
interface Edit {
  seq: number;
  agent: string;
  id: string;
  field: EditableLedgerField;
  value: string;
  reported: boolean;
  landed: boolean;
  applied: number;
  discarded: boolean;
}

/**
 * A desk with a page (coordinator), the real outbox in a `vqr-invoke`
 * process over one store file that outlives restarts, and the server.
 */
class Desk {
  readonly dir = mkdtempSync(join(tmpdir(), "vqr-outbox-property-"));
  readonly dbPath = join(this.dir, "outbox.sqlite3");
  readonly server = new VersionedServer(
    ROWS.map((id, i) => ({ ...structuredClone(SAMPLE_LEDGER_ROWS[i]), id, version: "1" })),
  );
  readonly edits: Edit[] = [];
  readonly byValue = new Map<string, Edit>();
  readonly violations: string[] = [];
  readonly inFlight: Promise<unknown>[] = [];
  /** Rows with a save that hangs: that row's later saves wait behind it. */
  readonly hangingRows = new Set<string>();
  /** The agent whose token the page holds; null before the first login. */
  agent: string | null = null;
  host!: InvokeHost;
  coordinator!: SyncCoordinator;
  private life = { alive: true };
  private settlingLocally: string | null = null;
  private counter = 0;

  constructor() {
    this.server.onWrite = (write) => this.watch(write);
  }

  async boot(): Promise<void> {
    const life = { alive: true };
    this.life = life;
    this.host = new InvokeHost(BINARY);
    await this.host.invoke("sync_init", { dbPath: this.dbPath });
    this.coordinator = new SyncCoordinator({
      api: this.server.client(
        () => life.alive,
        () => this.agent,
      ),
      bridge: new NativeSyncBridge(true, this.host.invoke),
      outboxPath: async () => this.dbPath,
      online: true,
    });
    if (this.agent) await this.coordinator.startSession(this.agent);
  }

  async close(): Promise<void> {
    this.life.alive = false;
    this.server.releaseSlow();
    await Promise.allSettled(this.inFlight);
    await this.host.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  async step(step: Step): Promise<void> {
    const c = this.coordinator;
    switch (step.t) {
      case "edit": {
        if (!this.agent) return;
        const id = ROWS[step.row];
        const edit: Edit = {
          seq: ++this.counter,
          agent: this.agent,
          id,
          field: step.field,
          value: `${this.agent}:${this.counter}`,
          reported: false,
          landed: false,
          applied: 0,
          discarded: false,
        };
        this.edits.push(edit);
        this.byValue.set(edit.value, edit);
        this.server.patchMode = step.mode;
        const editor = c.editRow(structuredClone(this.server.rows.get(id)!));
        const hanging = this.server.hanging;
        let done = false;
        const saved = editor.save(step.field, edit.value).then((outcome) => {
          edit.reported = outcome.kind !== "notStored";
          done = true;
        });
        if (step.mode === "slow" || this.hangingRows.has(id)) {
          // The panel closes while the save hangs, or waits behind one that
          // does; they end at a later release.
          const behind = this.hangingRows.has(id);
          this.inFlight.push(saved);
          this.hangingRows.add(id);
          while (!behind && !done && this.server.hanging === hanging) await settle();
        } else {
          await saved;
        }
        this.server.patchMode = "up";
        break;
      }
      case "release":
        this.server.releaseSlow();
        await Promise.allSettled(this.inFlight.splice(0));
        this.hangingRows.clear();
        break;
      case "run":
        await c.runSync().catch(() => undefined);
        break;
      case "serverChange":
        this.server.change(ROWS[step.row], step.field, `server:${++this.counter}`);
        break;
      case "commitFails":
        this.server.commitFailures += 1;
        break;
      case "expire":
        this.server.agent = null;
        break;
      case "login":
        // As the root does on a 401 or a log-out, then at the next login.
        c.endSession();
        this.agent = AGENTS[step.agent];
        this.server.agent = this.agent;
        await c.startSession(this.agent);
        break;
      case "restart":
        await c.settled();
        this.life.alive = false;
        await this.host.stop();
        // The old page's hanging saves hold up nothing on the new page.
        this.hangingRows.clear();
        await this.boot();
        break;
      case "settle": {
        const conflicts = c.view().conflictOps;
        if (conflicts.length === 0) return;
        const op = conflicts[step.pick % conflicts.length];
        const payload = structuredClone(op.payload);
        this.settlingLocally = step.choice === "local" ? op.id : null;
        const outcome = await c.resolveConflict(op.seq, step.choice);
        this.settlingLocally = null;
        if (step.choice === "server" && outcome === "done") {
          for (const e of this.edits) {
            if (e.agent === this.agent && e.id === op.id && !e.landed) {
              if (payload?.[e.field] === e.value) e.discarded = true;
            }
          }
        }
        break;
      }
    }
    await this.coordinator.settled();
  }

  /** Checks every write as it reaches the server. */
  private watch(write: ServerWrite): void {
    for (const [field, value] of Object.entries(write.fields)) {
      const edit = typeof value === "string" ? this.byValue.get(value) : undefined;
      if (!edit || edit.field !== field) continue;
      // Only a write that changes the field applies the edit; a whole row
      // carrying a value the server already has applies nothing.
      if (write.before[field] !== value) {
        edit.applied += 1;
        if (edit.applied > 1) this.violations.push(`(b) ${edit.value} applied twice`);
        if (write.agent !== edit.agent) {
          this.violations.push(`(f) ${edit.value} sent under ${write.agent}'s login`);
        }
      }
      edit.landed = true;
      if (edit.discarded) this.violations.push(`(c) discarded ${edit.value} reached the server`);
    }
    if (write.agent !== null && write.agent === this.agent && this.life.alive) {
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
    const listings = new Map<string, NativeOutboxListing>();
    for (const agent of AGENTS) {
      listings.set(
        agent,
        (await this.host.invoke("sync_list", { userId: agent })) as NativeOutboxListing,
      );
    }
    const holds = (e: Edit) =>
      listings
        .get(e.agent)!
        .entries.some(
          (x) => x.id === e.id && (x.payload as LedgerRow | null)?.[e.field] === e.value,
        );
    for (const e of this.edits) {
      const superseded = this.edits.some(
        (later) =>
          later.seq > e.seq &&
          later.reported &&
          later.agent === e.agent &&
          later.id === e.id &&
          later.field === e.field,
      );
      if (reported.has(e) && !e.landed && !e.discarded && !superseded && !holds(e)) {
        problems.push(`(a) ${e.value} neither on the server nor in the outbox`);
      }
      if (e.discarded && holds(e)) problems.push(`(c) discarded ${e.value} back in the outbox`);
    }
    if (this.agent) {
      const status = (await this.host.invoke("sync_status", { userId: this.agent })) as Record<
        string,
        number
      >;
      const view = this.coordinator.view();
      const shown = {
        conflict: view.conflictOps.length,
        pending: view.pendingCount,
        stuck: view.stuckCount,
      };
      if (
        JSON.stringify(shown) !==
        JSON.stringify({ conflict: status.conflict, pending: status.pending, stuck: status.stuck })
      ) {
        problems.push(`(e) screen ${JSON.stringify(shown)} but outbox ${JSON.stringify(status)}`);
      }
    }
    return problems;
  }
}

const stepArb: fc.Arbitrary<Step> = fc.oneof(
  {
    weight: 6,
    arbitrary: fc.record({
      t: fc.constant("edit" as const),
      row: fc.integer({ min: 0, max: ROWS.length - 1 }),
      field: fc.constantFrom(...FIELDS),
      mode: fc.constantFrom<SaveMode>("up", "down", "down", "slow"),
    }),
  },
  { weight: 2, arbitrary: fc.constant({ t: "release" as const }) },
  { weight: 4, arbitrary: fc.constant({ t: "run" as const }) },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("serverChange" as const),
      row: fc.integer({ min: 0, max: ROWS.length - 1 }),
      field: fc.constantFrom(...FIELDS),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "commitFails" as const }) },
  { weight: 1, arbitrary: fc.constant({ t: "expire" as const }) },
  {
    weight: 1,
    arbitrary: fc.record({
      t: fc.constant("login" as const),
      agent: fc.integer({ min: 0, max: AGENTS.length - 1 }),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "restart" as const }) },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("settle" as const),
      pick: fc.nat(5),
      choice: fc.constantFrom<ConflictChoice>("local", "server"),
    }),
  },
);

it(
  "the queue keeps every edit once, shows the outbox truly and sends each under its agent",
  async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(stepArb, { minLength: 1, maxLength: 30 }),
        fc.boolean(),
        async (steps, namesVersions) => {
          const desk = new Desk();
          desk.server.namesVersions = namesVersions;
          try {
            await desk.boot();
            await desk.step({ t: "login", agent: 0 });
            for (const [i, step] of steps.entries()) {
              await desk.step(step);
              const problems = await desk.check();
              expect(problems, `after step ${i} ${JSON.stringify(step)}`).toEqual([]);
            }
          } finally {
            await desk.close();
          }
        },
      ),
      { numRuns: RUNS, seed: SEED, path: PATH, endOnFailure: false, verbose: 1 },
    );
  },
  30 * 60_000,
);
