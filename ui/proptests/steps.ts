import fc from "fast-check";
import type { EditableLedgerField } from "../core/records";
import type { ConflictChoice } from "../core/sync/SyncCoordinator";
import type { Refusal, SaveMode, WriteKind } from "./versionedServer";

export const AGENTS = ["agent-1", "agent-2"];
export const ROWS = ["R1", "R2", "R3"];
export const FIELDS: EditableLedgerField[] = ["owner", "note"];

export type Alone =
  | { t: "edit"; panel: number; row: number; field: EditableLedgerField; mode: SaveMode }
  | { t: "open"; row: number }
  /** The agent leaves a field of a panel with the value it showed. */
  | { t: "blurUnchanged"; panel: number; row: number; field: EditableLedgerField }
  /** A list load; a late one is delivered at a later `deliver`, with the rows of now. */
  | { t: "load"; late: boolean }
  | { t: "deliver" }
  | { t: "serverDelete"; row: number }
  | { t: "baselineGap"; row: number; as: "omit" | "null" }
  | { t: "unconfirmed" }
  | { t: "refuse"; via: "field" | "commit"; how: Refusal }
  /** The agent types in a panel; the token expires and a run's 401 ends the session; the panel goes. */
  | { t: "expireTyping"; row: number; field: EditableLedgerField }
  /** Keeping the local copy whose field saves answer late, while another agent logs in. */
  | { t: "settleLate"; pick: number; agent: number }
  | { t: "release" }
  | { t: "run" }
  | { t: "serverChange"; row: number; field: EditableLedgerField }
  | { t: "commitFails"; times: number }
  | { t: "baselineDown" }
  | { t: "loseReply"; via: WriteKind }
  | { t: "expire" }
  | { t: "login"; agent: number; listFails: 0 | 1 | 2 }
  | { t: "restart" }
  | { t: "crash"; after: number; during: "run" | "edit"; row: number }
  | { t: "secondPage"; row: number; field: EditableLedgerField }
  | { t: "settle"; pick: number; choice: ConflictChoice; twice: boolean };

/** Steps started together, without waiting for the first. */
export type Step = Alone | { t: "pair"; with: Alone };

const rowArb = fc.integer({ min: 0, max: ROWS.length - 1 });
const fieldArb = fc.constantFrom(...FIELDS);

export const aloneArb: fc.Arbitrary<Alone> = fc.oneof(
  {
    weight: 10,
    arbitrary: fc.record({
      t: fc.constant("edit" as const),
      panel: fc.nat(2),
      row: rowArb,
      field: fieldArb,
      mode: fc.constantFrom<SaveMode>("up", "down", "down", "slow", "late"),
    }),
  },
  { weight: 2, arbitrary: fc.record({ t: fc.constant("open" as const), row: rowArb }) },
  {
    weight: 3,
    arbitrary: fc.record({
      t: fc.constant("blurUnchanged" as const),
      panel: fc.nat(2),
      row: rowArb,
      field: fieldArb,
    }),
  },
  {
    weight: 2,
    arbitrary: fc.record({ t: fc.constant("load" as const), late: fc.boolean() }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "deliver" as const }) },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("serverDelete" as const), row: rowArb }),
  },
  {
    weight: 1,
    arbitrary: fc.record({
      t: fc.constant("baselineGap" as const),
      row: rowArb,
      as: fc.constantFrom<"omit" | "null">("omit", "null"),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "unconfirmed" as const }) },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("refuse" as const),
      via: fc.constantFrom<"field" | "commit">("field", "commit"),
      how: fc.constantFrom<Refusal>(400, 413, 422, "okFalse"),
    }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("expireTyping" as const), row: rowArb, field: fieldArb }),
  },
  {
    weight: 1,
    arbitrary: fc.record({
      t: fc.constant("settleLate" as const),
      pick: fc.nat(5),
      agent: fc.integer({ min: 0, max: AGENTS.length - 1 }),
    }),
  },
  { weight: 2, arbitrary: fc.constant({ t: "release" as const }) },
  { weight: 5, arbitrary: fc.constant({ t: "run" as const }) },
  {
    weight: 3,
    arbitrary: fc.record({ t: fc.constant("serverChange" as const), row: rowArb, field: fieldArb }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("commitFails" as const), times: fc.constantFrom(1, 10) }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "baselineDown" as const }) },
  {
    weight: 2,
    arbitrary: fc.record({
      t: fc.constant("loseReply" as const),
      via: fc.constantFrom<WriteKind>("field", "commit", "upsert"),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "expire" as const }) },
  {
    weight: 1,
    arbitrary: fc.record({
      t: fc.constant("login" as const),
      agent: fc.integer({ min: 0, max: AGENTS.length - 1 }),
      listFails: fc.constantFrom<0 | 1 | 2>(0, 0, 1, 2),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ t: "restart" as const }) },
  {
    weight: 1,
    arbitrary: fc.record({
      t: fc.constant("crash" as const),
      after: fc.integer({ min: 1, max: 6 }),
      during: fc.constantFrom<"run" | "edit">("run", "edit"),
      row: rowArb,
    }),
  },
  {
    weight: 1,
    arbitrary: fc.record({ t: fc.constant("secondPage" as const), row: rowArb, field: fieldArb }),
  },
  {
    weight: 3,
    arbitrary: fc.record({
      t: fc.constant("settle" as const),
      pick: fc.nat(5),
      choice: fc.constantFrom<ConflictChoice>("local", "server"),
      twice: fc.boolean(),
    }),
  },
);

const pairArb: fc.Arbitrary<Step> = fc.record({
  t: fc.constant("pair" as const),
  with: fc.oneof(
    aloneArb.filter((s) => s.t === "edit"),
    aloneArb.filter((s) => s.t === "settle"),
    aloneArb.filter((s) => s.t === "login"),
  ),
});

export const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 8, arbitrary: aloneArb },
  { weight: 1, arbitrary: pairArb },
);

/**
 * A desk's sequence and the server's manners for it. A server that ignores
 * commit keys still checks base versions: a commit whose reply was lost is
 * sent again under its key, and only one of the two keeps a server that
 * does neither from applying it twice.
 */
export const caseArb = fc
  .record({
    steps: fc.array(stepArb, { minLength: 25, maxLength: 50, size: "max" }),
    namesVersions: fc.boolean(),
    patchGivesRow: fc.boolean(),
    checksBase: fc.boolean(),
    honoursKeys: fc.boolean(),
    numericVersions: fc.boolean(),
  })
  .map((c) => (c.honoursKeys ? c : { ...c, checksBase: true }));
