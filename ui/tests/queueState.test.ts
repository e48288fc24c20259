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

function run(actions: QueueAction[]): QueueState {
  return actions.reduce(reduce, initialState(true));
}

const login: QueueAction = { type: "sessionStarted", userId: "a" };
const loaded: QueueAction = { type: "rowsLoaded", rows: [BASE], asOf: 0 };

function listed(row: Partial<LedgerRow>, asOf: number): QueueAction {
  return { type: "rowsLoaded", rows: [{ ...BASE, ...row }], asOf };
}

function edited(seq: number, fields: Partial<LedgerRow>, base = BASE): QueueAction {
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
        { type: "markedSent", seq: 7, sent: true },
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
      { owner: "X", note: "Y" },
    ],
    [
      "a commit without a version keeps the base, and the entry may be on the server",
      [
        login,
        edited(7, { owner: "X" }),
        { type: "markedSent", seq: 7, sent: true },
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
      "an own commit without a version shows what it committed on the known version",
      [
        login,
        loaded,
        edited(7, { owner: "X" }),
        { type: "committed", seq: 7, sent: { ...BASE, owner: "X" }, version: null, removed: true },
      ],
      { owner: "X", version: "1" },
    ],
    [
      "a list reply older than an own commit leaves the committed row",
      [
        login,
        loaded,
        edited(7, { owner: "X" }),
        { type: "committed", seq: 7, sent: { ...BASE, owner: "X" }, version: "3", removed: true },
        listed({ owner: "O", version: "2" }, 5),
      ],
      { owner: "X", version: "3" },
    ],
    [
      "a list reply asked for before a direct save keeps the save on top",
      [
        loaded,
        { type: "fieldSaved", id: R, changes: { note: "Y" }, row: null },
        listed({ owner: "Q", version: "2" }, 0),
      ],
      { owner: "Q", note: "Y", version: "2" },
    ],
    [
      "a list reply asked for after a direct save is the server's row",
      [
        loaded,
        { type: "fieldSaved", id: R, changes: { note: "Y" }, row: null },
        listed({ owner: "Q", note: "Z", version: "2" }, 1),
      ],
      { owner: "Q", note: "Z", version: "2" },
    ],
    [
      "versions that are not counters: a reply asked for before the last write is older",
      [
        listed({ version: "a" }, 0),
        { type: "fieldSaved", id: R, changes: {}, row: { ...BASE, owner: "W", version: "b" } },
        listed({ owner: "O", version: "a" }, 0),
      ],
      { owner: "W", version: "b" },
    ],
    [
      "after the server's copy was chosen any reply is taken, even an older one",
      [
        loaded,
        { type: "fieldSaved", id: R, changes: {}, row: { ...BASE, owner: "W", version: "4" } },
        { type: "serverChosen", id: R },
        listed({ owner: "S", version: "3" }, 0),
      ],
      { owner: "S", version: "3" },
    ],
    [
      "after the server's copy was chosen the row is not known until read",
      [loaded, { type: "serverChosen", id: R }],
      null,
    ],
    ["a panel's row is known until something fresher is", [{ type: "rowSeen", row: BASE }], {}],
    [
      "a panel's older copy does not replace what is known",
      [
        { type: "rowsLoaded", rows: [{ ...BASE, owner: "Q", version: "4" }], asOf: 0 },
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

  it("a logout lets go of the agent's entries: the outbox keeps them", () => {
    const s = run([login, edited(1, { owner: "X" }), { type: "sessionEnded" }]);
    expect(s.entries).toHaveLength(0);
    expect(selectView(s).pendingCount).toBe(0);
  });

  it("an entry set aside keeps its reason and deleted mark over a read of the outbox", () => {
    const held = run([login, edited(7, { owner: "X" })]).entries[0];
    const s = run([
      login,
      edited(7, { owner: "X" }),
      { ...edited(8, { owner: "Y" }), id: "B" } as QueueAction,
      { type: "marked", seq: 7, status: "stuck", retry: 0, reason: "字段「owner」过长" },
      { type: "marked", seq: 8, status: "conflict", retry: 0, gone: true },
      {
        type: "restored",
        userId: "a",
        entries: [
          { ...held, status: "stuck" },
          { ...held, seq: 8, id: "B", status: "conflict" },
        ],
        unreadable: 0,
      },
    ]);
    const view = selectView(s);
    expect(view.attentionOps).toMatchObject([{ seq: 7, reason: "字段「owner」过长" }]);
    expect(view.conflictOps).toMatchObject([{ seq: 8, gone: true }]);
    // An edit of the row takes it out of the agent's hands again.
    const joined = selectView(reduce(s, edited(7, { note: "Z" })));
    expect(joined).toMatchObject({ stuckCount: 0, pendingCount: 1 });
  });

  it("a conflict shows the server's values of its fields once the page knows a newer copy", () => {
    const conflict = [
      login,
      loaded,
      edited(7, { owner: "X" }),
      { type: "marked", seq: 7, status: "conflict", retry: 0 } as QueueAction,
    ];
    expect(selectView(run(conflict)).conflictOps[0].server).toBeUndefined();
    const later = run([...conflict, listed({ owner: "S", note: "T", version: "2" }, 0)]);
    expect(selectView(later).conflictOps[0].server).toEqual({ owner: "S" });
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
