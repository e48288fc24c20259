import { describe, expect, it } from "vitest";
import type { LedgerRow } from "../core/records";
import {
  initialState,
  intendedRow,
  reduce,
  selectKnownRow,
  selectShownRow,
  selectView,
  type Entry,
  type QueueAction,
  type QueueState,
} from "../core/sync/queueState";
import { rowWith } from "./syncFakes";

const R = "01JLEDGER0001";
const BASE: LedgerRow = { ...rowWith(R), owner: "O", note: "N", version: "1" };

function run(actions: QueueAction[], durable = true): QueueState {
  return actions.reduce(reduce, initialState(true, durable));
}

const login: QueueAction = { type: "sessionStarted", userId: "a" };
const loaded: QueueAction = { type: "rowsLoaded", rows: [BASE] };

function edited(seq: number | null, fields: Partial<LedgerRow>, base = BASE): QueueAction {
  return {
    type: "edited",
    userId: "a",
    id: R,
    seq,
    base,
    baseV: base.version,
    fields,
    localTs: 1,
  };
}

const only = (s: QueueState): Entry => {
  expect(s.entries).toHaveLength(1);
  return s.entries[0];
};

describe("queue state", () => {
  it.each<[string, QueueAction[], Partial<Entry>, Partial<LedgerRow>]>([
    [
      "a join adds fields and keeps the base, whatever copy the later edit was built from",
      [
        login,
        edited(7, { owner: "X" }),
        edited(7, { note: "Y" }, { ...BASE, owner: "O", version: "2" }),
      ],
      { seq: 7, baseV: "1", fields: { owner: "X", note: "Y" } },
      { owner: "X", note: "Y", version: "1" },
    ],
    [
      "a join wakes a stuck entry and starts its retries again",
      [
        login,
        edited(7, { owner: "X" }),
        { type: "marked", seq: 7, status: "stuck", retry: 10 },
        edited(7, { note: "Y" }),
      ],
      { status: "pending", retry: 0 },
      { owner: "X", note: "Y" },
    ],
    [
      "a join into a conflict stays a conflict",
      [
        login,
        edited(7, { owner: "X" }),
        { type: "marked", seq: 7, status: "conflict", retry: 2 },
        edited(7, { note: "Y" }),
      ],
      { status: "conflict", retry: 0 },
      { owner: "X", note: "Y" },
    ],
    [
      "a commit that named its version rebases a joined entry on the row it sent",
      [
        login,
        edited(7, { owner: "X" }),
        { type: "markedSent", seq: 7 },
        edited(7, { note: "Y" }),
        {
          type: "committed",
          seq: 7,
          sent: { ...BASE, owner: "X" },
          version: "2",
          removed: false,
        },
      ],
      { baseV: "2", sent: false, status: "pending", fields: { owner: "X", note: "Y" } },
      { owner: "X", note: "Y", version: "2" },
    ],
    [
      "a commit without a version keeps the base, and the entry may be on the server",
      [
        login,
        edited(7, { owner: "X" }),
        { type: "markedSent", seq: 7 },
        edited(7, { note: "Y" }),
        { type: "committed", seq: 7, sent: { ...BASE, owner: "X" }, version: null, removed: false },
      ],
      { baseV: "1", sent: true, status: "pending" },
      { owner: "X", note: "Y", version: "1" },
    ],
  ])("%s", (_name, actions, entry, sends) => {
    const e = only(run(actions));
    expect(e).toMatchObject(entry);
    expect(intendedRow(e)).toMatchObject(sends);
  });

  it.each<[string, QueueAction[], Partial<LedgerRow> | null]>([
    ["a list load is known whole", [loaded], { owner: "O", version: "1" }],
    [
      "a direct save whose reply gives the whole row moves content and version together",
      [
        loaded,
        {
          type: "fieldSaved",
          id: R,
          changes: { note: "Y" },
          row: { ...BASE, owner: "Q", note: "Y", version: "5" },
        },
      ],
      { owner: "Q", note: "Y", version: "5" },
    ],
    [
      "a direct save without the row adds the field and keeps the version",
      [loaded, { type: "fieldSaved", id: R, changes: { note: "Y" }, row: null }],
      { owner: "O", note: "Y", version: "1" },
    ],
    [
      "an own commit that named its version is the freshest row, without the direct saves before it",
      [
        login,
        loaded,
        { type: "fieldSaved", id: R, changes: { note: "Y" }, row: null },
        edited(7, { owner: "X", note: "Y" }),
        {
          type: "committed",
          seq: 7,
          sent: { ...BASE, owner: "X", note: "Y" },
          version: "3",
          removed: true,
        },
      ],
      { owner: "X", note: "Y", version: "3" },
    ],
    [
      "an own commit without a version leaves the known row",
      [
        login,
        loaded,
        edited(7, { owner: "X" }),
        { type: "committed", seq: 7, sent: { ...BASE, owner: "X" }, version: null, removed: true },
      ],
      { owner: "O", version: "1" },
    ],
    ["a panel's row is known until something fresher is", [{ type: "rowSeen", row: BASE }], {}],
    [
      "a panel's older copy does not replace what is known",
      [
        { type: "rowsLoaded", rows: [{ ...BASE, owner: "Q", version: "4" }] },
        { type: "rowSeen", row: BASE },
      ],
      { owner: "Q", version: "4" },
    ],
    [
      "a direct save of an unknown row knows nothing",
      [{ type: "fieldSaved", id: R, changes: { note: "Y" }, row: null }],
      null,
    ],
  ])("%s", (_name, actions, known) => {
    const row = selectKnownRow(run(actions), R);
    if (known === null) expect(row).toBeNull();
    else expect(row).toMatchObject(known);
  });

  it.each<[string, boolean, number]>([
    ["inside the shell a logout lets go of the agent's entries", true, 0],
    ["without the shell they stay for the next login", false, 1],
  ])("%s", (_name, durable, left) => {
    const s = run([login, edited(null, { owner: "X" }), { type: "sessionEnded" }], durable);
    expect(s.entries).toHaveLength(left);
    expect(selectView(s).pendingCount).toBe(0);
  });

  it("a restore replaces the agent's entries; the view counts them and shows what is being settled", () => {
    const s = run([
      login,
      edited(1, { owner: "X" }),
      { ...edited(2, { owner: "Y" }), id: "B" } as QueueAction,
      { ...edited(3, { owner: "Z" }), id: "C" } as QueueAction,
      { type: "marked", seq: 2, status: "conflict", retry: 0 },
      { type: "marked", seq: 3, status: "stuck", retry: 10 },
      { type: "restored", userId: "a", entries: [], unreadable: 0 },
    ]);
    expect(selectView(s)).toMatchObject({ pendingCount: 0, stuckCount: 0, conflictOps: [] });
    const t = run([
      login,
      edited(1, { owner: "X" }),
      { ...edited(2, { owner: "Y" }), id: "B" } as QueueAction,
      { type: "marked", seq: 2, status: "conflict", retry: 0 },
      { type: "settleStarted", seq: 2 },
    ]);
    expect(selectView(t)).toMatchObject({ pendingCount: 1, settling: [2] });
    expect(selectView(t).conflictOps.map((op) => [op.seq, op.fields])).toEqual([
      [2, { owner: "Y" }],
    ]);
    expect(selectView(reduce(t, { type: "settleEnded", seq: 2 })).settling).toEqual([]);
  });

  it("shows a loaded row with the agent's queued fields replayed, and only the agent's", () => {
    const s = run([login, edited(1, { owner: "X" })]);
    expect(selectShownRow(s, { ...BASE, note: "server" })).toMatchObject({
      owner: "X",
      note: "server",
    });
    const other = reduce(reduce(s, { type: "sessionEnded" }), {
      type: "sessionStarted",
      userId: "b",
    });
    expect(selectShownRow(other, BASE).owner).toBe("O");
  });

  it("a change that changes nothing keeps the same state, so nobody is told", () => {
    const s = run([login]);
    expect(reduce(s, { type: "onlineSet", online: true })).toBe(s);
    expect(reduce(s, { type: "marked", seq: 99, status: "stuck", retry: 1 })).toBe(s);
    expect(reduce(s, { type: "restored", userId: "b", entries: [], unreadable: 3 })).toBe(s);
  });
});
