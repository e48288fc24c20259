import { describe, expect, it, vi } from "vitest";
import { HttpStatusError, UnauthorizedError } from "../core/api";
import type { SyncView } from "../core/records";
import {
  NO_SESSION,
  SAMPLE_QUEUED_OPS,
  OUTBOX_REASONS,
  type ConflictChoice,
  type SyncCoordinator,
} from "../core/sync";
import {
  deferred,
  entry,
  FakeSyncApi,
  makeCoordinator,
  rowWith,
  ScriptedOutbox,
} from "./syncFakes";

const R1 = "01JLEDGER0001";
const R2 = "01JLEDGER0002";
const R3 = "01JLEDGER0003";
const R4 = "01JLEDGER0004";

/** A plain-browser coordinator without samples, with agent-1 logged in. */
async function plain(api = new FakeSyncApi()) {
  const made = makeCoordinator({ api, seed: false });
  await made.coordinator.startSession("agent-1");
  return made;
}

/** Saves one field of a row through a fresh editor, as the panel does. */
function save(c: SyncCoordinator, id: string, field: "owner" | "note", value: string) {
  return c.editRow(rowWith(id)).save(field, value);
}

const sentOps = (api: FakeSyncApi) => api.commits.map((c) => c.ops[0]);

describe("plain browser samples", () => {
  it("start with one pending, one conflicting and one stuck edit, the agent's own", async () => {
    const { coordinator } = makeCoordinator();
    expect(coordinator.view()).toMatchObject({ pendingCount: 0, stuckCount: 0 });
    await coordinator.startSession("agent-1");
    const view = coordinator.view();
    expect(view).toMatchObject({ pendingCount: 1, stuckCount: 1, unreadableCount: 0 });
    expect(view.conflictOps.map((op) => op.id)).toEqual([R2]);
    expect([R1, R2, R3, R4].map((id) => coordinator.rowStatus(id))).toEqual([
      "synced",
      "conflict",
      "pending",
      "stuck",
    ]);
    const rows = coordinator.mergedRows();
    expect(rows.map((r) => r.id)).toEqual([R1, R2, R3, R4]);
    expect(rows[1].owner).toBe(SAMPLE_QUEUED_OPS[1].payload?.owner);
    rows[0].owner = "changed by a caller";
    expect(coordinator.mergedRows()[0].owner).not.toBe("changed by a caller");
  });

  it("an edit of a stuck row joins it, and it waits to be sent again", async () => {
    const { coordinator } = makeCoordinator();
    await coordinator.startSession("agent-1");
    expect(await save(coordinator, R4, "owner", "新")).toEqual({ kind: "queuedBehind" });
    expect(coordinator.rowStatus(R4)).toBe("pending");
    expect(coordinator.view()).toMatchObject({ pendingCount: 2, stuckCount: 0 });
  });

  it("the pending sample is replayed only once an agent is logged in", async () => {
    const { coordinator, api } = makeCoordinator();
    api.versions.set(R3, "1003");
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(api.baselineCalls).toBe(0);
    await coordinator.startSession("agent-1");
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 1 });
  });
});

describe("field saves", () => {
  it("write the field directly when the server answers, queueing nothing", async () => {
    const api = new FakeSyncApi();
    api.patchFails = false;
    const { coordinator } = await plain(api);
    expect(await save(coordinator, R1, "owner", "甲")).toEqual({ kind: "saved" });
    expect(api.patches).toEqual([[R1, "owner", "甲"]]);
    expect(api.upserts).toEqual([]);
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it("a failed field save queues the row with the field and starts a run, never writing the whole row", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = await plain(api);
    api.versions.set(R1, "1001");
    const editor = coordinator.editRow(rowWith(R1, { maintenancePhone: "1" }));
    expect(await editor.save("note", "新备注")).toEqual({ kind: "queued" });
    await coordinator.settled();
    expect(api.upserts).toEqual([]);
    expect(sentOps(api)).toMatchObject([
      { id: R1, baseV: "1001", payload: { note: "新备注", maintenancePhone: "1" } },
    ]);
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it("saves of one panel keep each other, in the order the fields were left", async () => {
    const api = new FakeSyncApi();
    const slow = deferred<unknown>();
    api.updateLedgerRowField.mockImplementationOnce(() => slow.promise as Promise<never>);
    api.baselineFails = true;
    const { coordinator } = await plain(api);
    const editor = coordinator.editRow(rowWith(R1));
    const first = editor.save("owner", "甲");
    const second = editor.save("note", "乙");
    slow.reject(new TypeError("Failed to fetch"));
    expect(await first).toEqual({ kind: "queued" });
    expect(await second).toEqual({ kind: "queuedBehind" });
    // The second never went to the server around the first.
    expect(api.updateLedgerRowField.mock.calls.map(([, field]) => field)).toEqual(["owner"]);
    expect(coordinator.mergedRows().find((r) => r.id === R1)).toMatchObject({
      owner: "甲",
      note: "乙",
    });
  });

  it("a save of a panel closed earlier that fails late does not overwrite a newer one", async () => {
    const api = new FakeSyncApi();
    const slow = deferred<unknown>();
    api.updateLedgerRowField.mockImplementationOnce(() => slow.promise as Promise<never>);
    api.baselineFails = true;
    const { coordinator } = await plain(api);
    const older = coordinator.editRow(rowWith(R1)).save("note", "旧");
    const newer = coordinator.editRow(rowWith(R1)).save("note", "新");
    slow.reject(new TypeError("Failed to fetch"));
    await Promise.all([older, newer]);
    expect(coordinator.mergedRows().find((r) => r.id === R1)?.note).toBe("新");
  });

  it("a queued save after a direct one carries it, based on the version it made", async () => {
    const api = new FakeSyncApi();
    api.patchFails = false;
    const { coordinator } = await plain(api);
    const editor = coordinator.editRow(rowWith(R1));
    await editor.save("owner", "甲");
    api.patchFails = true;
    api.baselineFails = true;
    await editor.save("note", "乙");
    await coordinator.settled();
    api.baselineFails = false;
    // The field save's reply named no whole row, so its version cannot be
    // the entry's base: a server that lists the row at the base takes it.
    api.versions.set(R1, "1001");
    await coordinator.runSync();
    expect(sentOps(api)).toMatchObject([{ baseV: "1001", payload: { owner: "甲", note: "乙" } }]);
  });

  it("a 401 queues the edit for its agent and starts no run", async () => {
    const api = new FakeSyncApi();
    api.updateLedgerRowField.mockRejectedValueOnce(new UnauthorizedError());
    const { coordinator } = await plain(api);
    expect(await save(coordinator, R1, "owner", "甲")).toEqual({ kind: "keptSignedOut" });
    await coordinator.settled();
    expect(api.baselineCalls).toBe(0);
    expect(coordinator.view().pendingCount).toBe(1);
  });
});

describe("a row in conflict", () => {
  async function conflicted() {
    const made = await plain();
    const { coordinator, api } = made;
    api.baselineFails = true;
    await save(coordinator, R1, "owner", "冲突值");
    await coordinator.settled();
    api.baselineFails = false;
    api.versions.set(R1, "1009");
    await coordinator.runSync();
    expect(coordinator.rowStatus(R1)).toBe("conflict");
    return made;
  }

  it("takes later edits into the conflict, and sends none of them before the agent's choice", async () => {
    const { coordinator, api } = await conflicted();
    api.patchFails = false;
    expect(await save(coordinator, R1, "note", "后来的")).toEqual({ kind: "queuedBehind" });
    await coordinator.settled();
    await coordinator.runSync();
    expect(api.patches.filter(([, f]) => f === "note")).toEqual([]);
    expect(api.commits).toHaveLength(0);
    const [op] = coordinator.view().conflictOps;
    expect(coordinator.view().conflictOps).toHaveLength(1);
    expect(op).toMatchObject({ baseV: "1001", payload: { owner: "冲突值", note: "后来的" } });
    return { coordinator, api, op };
  });

  it.each([
    ["server", []],
    [
      "local",
      [
        [R1, "owner", "冲突值"],
        [R1, "note", "后来的"],
      ],
    ],
  ] as const)("settled by keeping the %s copy", async (choice, written) => {
    const { coordinator, api } = await conflicted();
    await save(coordinator, R1, "note", "后来的");
    api.upsertFails = false;
    api.patchFails = false;
    const before = api.patches.length;
    const [op] = coordinator.view().conflictOps;
    expect(await coordinator.resolveConflict(op.seq, choice)).toBe("done");
    // Only the agent's own fields are written: what another agent changed
    // in the rest of the row stays.
    expect(api.patches.slice(before)).toEqual(written);
    expect(api.upserts).toEqual([]);
    expect(coordinator.view()).toMatchObject({ pendingCount: 0, conflictOps: [] });
    await coordinator.runSync();
    expect(api.commits).toHaveLength(0);
  });

  it("keeping the local copy while the server is unreachable waits again", async () => {
    const { coordinator } = await conflicted();
    const [op] = coordinator.view().conflictOps;
    expect(await coordinator.resolveConflict(op.seq, "local")).toBe("notSent");
    expect(coordinator.view()).toMatchObject({ pendingCount: 1, conflictOps: [] });
    expect(await coordinator.resolveConflict(999, "server")).toBe("missing");
  });
});

describe("runSync", () => {
  async function queuedRows(api: FakeSyncApi, ids: string[]) {
    const made = await plain(api);
    api.baselineFails = true;
    for (const id of ids) await save(made.coordinator, id, "owner", `new ${id}`);
    await made.coordinator.settled();
    api.baselineFails = false;
    for (const id of ids) api.versions.set(id, "1001");
    return made;
  }

  it("commits a matching edit and turns a differing one into a conflict, comparing text", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = await queuedRows(api, [R1, R2, "01JNEW"]);
    api.versions.set(R1, "1001").set(R2, "1002.0");
    const views: SyncView[] = [];
    coordinator.subscribe((v) => views.push(v));
    expect(await coordinator.runSync()).toEqual({ synced: 2, conflicts: 1 });
    expect(sentOps(api).map((op) => op.id)).toEqual([R1, "01JNEW"]);
    expect(views[1].syncing).toBe(true);
    expect(views.at(-1)).toMatchObject({ syncing: false, pendingCount: 0 });
    expect(coordinator.lastSyncedAt).toBe("2026-10-20T06:05:00.000Z");
  });

  it("commits at most 20 edits per run, and a full batch starts the next at once", async () => {
    const api = new FakeSyncApi();
    const ids = Array.from({ length: 45 }, (_, i) => `R${i}`);
    const { coordinator } = await queuedRows(api, ids);
    api.baselineCalls = 0;
    expect(await coordinator.runSync()).toEqual({ synced: 45, conflicts: 0 });
    expect(api.baselineCalls).toBe(3);
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it("a chain of batches stops at a run that could not reach the server", async () => {
    const api = new FakeSyncApi();
    const ids = Array.from({ length: 45 }, (_, i) => `R${i}`);
    const { coordinator } = await queuedRows(api, ids);
    api.baselineCalls = 0;
    api.failingCommits.set(api.commits.length + 25, new TypeError("Couldn't connect to server"));
    expect(await coordinator.runSync()).toEqual({ synced: 24, conflicts: 0 });
    expect(api.baselineCalls).toBe(2);
    expect(coordinator.view().pendingCount).toBe(21);
  });

  it("refuses a second run while one is under way", async () => {
    const api = new FakeSyncApi();
    const gate = deferred<void>();
    api.commitGate = () => gate.promise;
    const { coordinator } = makeCoordinator({ api });
    await coordinator.startSession("agent-1");
    const first = coordinator.runSync();
    await vi.waitFor(() => expect(api.commits).toHaveLength(1));
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    gate.resolve();
    expect(await first).toEqual({ synced: 1, conflicts: 1 });
  });

  it("rejects when the baseline is unavailable, touching nothing", async () => {
    const api = new FakeSyncApi();
    api.baselineFails = true;
    const { coordinator } = makeCoordinator({ api });
    await coordinator.startSession("agent-1");
    await expect(coordinator.runSync()).rejects.toThrow("Failed to fetch");
    expect(coordinator.view()).toMatchObject({ syncing: false, pendingCount: 1, stuckCount: 1 });
    expect(coordinator.lastSyncedAt).toBeNull();
  });

  it.each([
    ["names the version", true],
    ["names none", false],
  ])(
    "an edit joined while its commit was in flight is sent next when the reply %s, else held back",
    async (_name, namesVersions) => {
      const api = new FakeSyncApi();
      api.namesVersions = namesVersions;
      const { coordinator } = await queuedRows(api, [R1]);
      api.versions.set(R1, "1001");
      const gate = deferred<void>();
      api.commitGate = () => gate.promise;
      const run = coordinator.runSync();
      await vi.waitFor(() => expect(api.commits).toHaveLength(1));
      await save(coordinator, R1, "note", "later");
      gate.resolve();
      expect(await run).toEqual({ synced: 1, conflicts: 0 });
      api.commitGate = null;
      expect(coordinator.view().pendingCount).toBe(1);
      await coordinator.runSync();
      if (namesVersions) {
        expect(sentOps(api)[1]).toMatchObject({ baseV: "1002", payload: { note: "later" } });
        expect(coordinator.view().pendingCount).toBe(0);
      } else {
        // The version of its own commit is not known: the server's version
        // check holds it back instead of taking whatever the row holds now.
        expect(api.commits).toHaveLength(1);
        expect(coordinator.view().conflictOps).toMatchObject([{ sent: true }]);
      }
    },
  );
});

describe("agents", () => {
  it("an agent's edits are shown and sent only during that agent's session", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = await plain(api);
    api.baselineFails = true;
    await save(coordinator, R1, "owner", "A 的修改");
    await coordinator.settled();
    api.baselineFails = false;
    api.versions.set(R1, "1001");

    coordinator.endSession();
    await coordinator.startSession("agent-2");
    expect(coordinator.view().pendingCount).toBe(0);
    expect(coordinator.rowStatus(R1)).toBe("synced");
    await coordinator.runSync();
    expect(api.commits).toHaveLength(0);

    await coordinator.startSession("agent-1");
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
  });

  it("an edit whose save outlives its agent's session stays that agent's", async () => {
    const api = new FakeSyncApi();
    const slow = deferred<unknown>();
    api.updateLedgerRowField.mockImplementationOnce(() => slow.promise as Promise<never>);
    const { coordinator } = await plain(api);
    const saved = save(coordinator, R1, "owner", "A 的修改");
    await vi.waitFor(() => expect(api.updateLedgerRowField).toHaveBeenCalledTimes(1));
    coordinator.endSession();
    await coordinator.startSession("agent-2");
    slow.reject(new UnauthorizedError());
    await saved;
    expect(coordinator.view().pendingCount).toBe(0);
    await coordinator.startSession("agent-1");
    expect(coordinator.view().pendingCount).toBe(1);
  });

  it("a save that waited for its row while another agent logged in is queued for its own agent", async () => {
    const api = new FakeSyncApi();
    const slow = deferred<unknown>();
    api.updateLedgerRowField.mockImplementationOnce(() => slow.promise as Promise<never>);
    const { coordinator } = await plain(api);
    const first = save(coordinator, R1, "owner", "A 的修改");
    await vi.waitFor(() => expect(api.updateLedgerRowField).toHaveBeenCalledTimes(1));
    coordinator.endSession();
    await coordinator.startSession("agent-2");
    const second = save(coordinator, R1, "owner", "B 的修改");
    coordinator.endSession();
    await coordinator.startSession("agent-1");
    slow.resolve({ id: R1, owner: "A 的修改", version: "1001" });
    expect(await first).toEqual({ kind: "saved" });
    expect(await second).toEqual({ kind: "keptSignedOut" });
    await coordinator.settled();

    // Nothing of agent-2's went to the server under agent-1's login.
    expect(api.updateLedgerRowField.mock.calls.map(([, , value]) => value)).toEqual(["A 的修改"]);
    expect(api.commits).toHaveLength(0);
    expect(coordinator.view().pendingCount).toBe(0);
    await coordinator.startSession("agent-2");
    expect(coordinator.view().pendingCount).toBe(1);
    expect(coordinator.mergedRows().find((r) => r.id === R1)?.owner).toBe("B 的修改");
  });
});

describe("inside the shell", () => {
  async function shell(bridge = new ScriptedOutbox(), api = new FakeSyncApi()) {
    const made = makeCoordinator({ api, bridge });
    await made.coordinator.startSession("agent-1");
    return { ...made, bridge };
  }

  it("opens the outbox first and starts from the agent's entries, without samples", async () => {
    const bridge = new ScriptedOutbox();
    const gate = deferred<void>();
    bridge.initGate = gate.promise;
    bridge.listing = {
      entries: [
        entry(4, R1, { retry: 3 }),
        entry(7, R2, { status: "conflict" }),
        entry(9, R3, { status: "stuck", retry: 10 }),
      ],
      unreadable: 2,
    };
    const made = makeCoordinator({ bridge });
    const started = made.coordinator.startSession("agent-1");
    await vi.waitFor(() => expect(bridge.calls).toEqual(["init"]));
    gate.resolve();
    await started;
    expect(bridge.calls).toEqual(["init", "list agent-1"]);
    expect(bridge.initPaths).toEqual(["/data/vqr/vqr_outbox.sqlite3"]);
    expect(made.coordinator.view()).toMatchObject({
      pendingCount: 1,
      stuckCount: 1,
      unreadableCount: 2,
    });
    expect(made.coordinator.rowStatus(R4)).toBe("synced");
  });

  it("an edit the outbox refused is reported not stored and neither counted nor sent", async () => {
    const bridge = new ScriptedOutbox();
    bridge.enqueueReplies = [new Error("队列已满（上限 200 条），请恢复在线状态后再写")];
    const { coordinator, api } = await shell(bridge);
    expect(await save(coordinator, R1, "owner", "甲")).toEqual({
      kind: "notStored",
      reason: "队列已满（上限 200 条），请恢复在线状态后再写",
    });
    await coordinator.settled();
    expect(coordinator.view().pendingCount).toBe(0);
    await coordinator.runSync();
    expect(api.commits).toEqual([]);
  });

  it("follows the host's reply: a number it already holds is the same edit", async () => {
    const bridge = new ScriptedOutbox();
    bridge.enqueueReplies = [5, 5, 6];
    const { coordinator, api } = await shell(bridge);
    api.baselineFails = true;
    await save(coordinator, R1, "owner", "甲");
    await save(coordinator, R1, "note", "乙");
    await save(coordinator, R2, "note", "丙");
    await coordinator.settled();
    expect(coordinator.view().pendingCount).toBe(2);
  });

  it.each([
    ["a conflict", "1009", null, "mark 1 conflict 0", [0, 1]],
    ["a failed commit", "1001", new HttpStatusError(500, "Internal"), "mark 1 pending 1", [1, 0]],
  ])("writes %s to the outbox before showing it", async (_n, version, failure, call, shown) => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(1, R1)], unreadable: 0 };
    const { coordinator, api } = await shell(bridge);
    api.versions.set(R1, version);
    if (failure) api.failCommit(1, failure);
    if (failure) api.failCommit(2, failure);
    bridge.markReply = new Error("本地存储错误: disk I/O error");
    await coordinator.runSync();
    expect(bridge.calls.at(-1)).toBe(call);
    expect(coordinator.view()).toMatchObject({ pendingCount: 1, conflictOps: [], stuckCount: 0 });
    bridge.markReply = true;
    await coordinator.runSync();
    const view = coordinator.view();
    expect([view.pendingCount, view.conflictOps.length]).toEqual(shown);
  });

  it.each([
    ["a server error at retry 9", new HttpStatusError(500, "Internal"), 9, "mark 1 stuck 10"],
    ["a server error at retry 3", new HttpStatusError(500, "Internal"), 3, "mark 1 pending 4"],
    ["a 401", new UnauthorizedError(), 3, null],
  ])("%s stops the batch and is counted as such", async (_n, failure, retry, mark) => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(1, R2, { retry }), entry(2, R3)], unreadable: 0 };
    const { coordinator, api } = await shell(bridge);
    api.versions.set(R2, "1001").set(R3, "1001");
    api.failCommit(1, failure);
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(sentOps(api).map((op) => op.id)).toEqual([R2]);
    expect(bridge.calls.filter((c) => c.startsWith("mark "))).toEqual(mark ? [mark] : []);
    expect(coordinator.view().stuckCount).toBe(retry === 9 ? 1 : 0);
  });

  it("an entry the host kept after the commit waits again, rebased on the committed version", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(1, R1)], unreadable: 0 };
    bridge.commitAckReply = "kept";
    const { coordinator, api } = await shell(bridge);
    api.versions.set(R1, "1001");
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
    expect(bridge.calls.at(-1)).toBe("commitAck 1 1002");
    bridge.commitAckReply = "removed";
    await coordinator.runSync();
    expect(sentOps(api).map((op) => op.baseV)).toEqual(["1001", "1002"]);
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it("settling a conflict by the server's copy removes the entry", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(3, R1, { status: "conflict" })], unreadable: 0 };
    const { coordinator } = await shell(bridge);
    const [op] = coordinator.view().conflictOps;
    expect(await coordinator.resolveConflict(op.seq, "server")).toBe("done");
    expect(bridge.calls.at(-1)).toBe("resolve 3 false");
  });

  it("a logout lets go of the agent's entries; the next login reads them again", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(1, R1)], unreadable: 0 };
    const { coordinator, api } = await shell(bridge);
    coordinator.endSession();
    expect(coordinator.view().pendingCount).toBe(0);
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(api.baselineCalls).toBe(0);
    await coordinator.startSession("agent-1");
    expect(coordinator.view().pendingCount).toBe(1);
    expect(bridge.calls.filter((c) => c.startsWith("list"))).toHaveLength(2);
  });
});

describe("one panel kept open while the network flickers", () => {
  // owner X fails and is committed by the run it starts, note Y goes straight
  // to the server, maintenancePerson Z fails again: nothing may go back.
  async function flicker(patchReply: (id: string, version: string) => unknown) {
    const api = new FakeSyncApi();
    api.versions.set(R1, "1001");
    const { coordinator } = await plain(api);
    const panel = coordinator.editRow(rowWith(R1, { version: "1001" }));
    expect(await panel.save("owner", "X")).toEqual({ kind: "queued" });
    await coordinator.settled();
    expect(api.commits).toHaveLength(1);
    api.patchFails = false;
    api.updateLedgerRowField.mockImplementationOnce(async (id: string) => {
      const version = String(Number(api.versions.get(id)) + 1);
      api.versions.set(id, version);
      return patchReply(id, version) as { id: string; version: string };
    });
    expect(await panel.save("note", "Y")).toEqual({ kind: "saved" });
    api.patchFails = true;
    expect(await panel.save("maintenancePerson", "Z")).toEqual({ kind: "queued" });
    await coordinator.settled();
    return { api, coordinator };
  }
  const XYZ = { owner: "X", note: "Y", maintenancePerson: "Z" };

  it("a reply with the whole row lets the last edit commit X, Y and Z on that row's version", async () => {
    const { api, coordinator } = await flicker((id, version) => ({
      ...rowWith(id, { owner: "X", note: "Y" }),
      version,
    }));
    expect(sentOps(api)[1]).toMatchObject({ baseV: "1003", payload: XYZ });
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it("a reply without the row holds the last edit back, still carrying X, Y and Z", async () => {
    const { api, coordinator } = await flicker((id) => ({ id, note: "Y" }));
    expect(api.commits).toHaveLength(1);
    const [conflict] = coordinator.view().conflictOps;
    expect(conflict).toMatchObject({ baseV: "1002", payload: XYZ });
    api.patchFails = false;
    const before = api.patches.length;
    expect(await coordinator.resolveConflict(conflict.seq, "local")).toBe("done");
    expect(api.patches.slice(before)).toEqual([
      [R1, "maintenancePerson", "Z"],
      [R1, "note", "Y"],
    ]);
  });
});

describe("choosing in a conflict", () => {
  async function oneConflict() {
    const api = new FakeSyncApi();
    const { coordinator } = await plain(api);
    api.baselineFails = true;
    await save(coordinator, R1, "owner", "mine");
    await coordinator.settled();
    api.baselineFails = false;
    api.versions.set(R1, "1009");
    await coordinator.runSync();
    const [op] = coordinator.view().conflictOps;
    return { api, coordinator, seq: op.seq };
  }

  it.each<[string, ConflictChoice, ConflictChoice, string[]]>([
    ["twice local", "local", "local", ["done", "busy"]],
    ["local, then server while it runs", "local", "server", ["done", "busy"]],
    ["server, then local", "server", "local", ["done", "busy"]],
  ])("%s: the second choice is refused and one write is made", async (_n, a, b, outcomes) => {
    const { api, coordinator, seq } = await oneConflict();
    api.patchFails = false;
    const before = api.patches.length;
    const first = coordinator.resolveConflict(seq, a);
    const second = coordinator.resolveConflict(seq, b);
    expect([await first, await second]).toEqual(outcomes);
    expect(api.patches.slice(before)).toHaveLength(a === "local" ? 1 : 0);
    expect(coordinator.view().conflictOps).toEqual([]);
  });

  it("a write that fails leaves the edit waiting, and says so", async () => {
    const { coordinator, seq } = await oneConflict();
    expect(await coordinator.resolveConflict(seq, "local")).toBe("notSent");
    expect(coordinator.view()).toMatchObject({ pendingCount: 1, conflictOps: [] });
  });
});

describe("a queue the page has not read", () => {
  it("a save waits for the agent's entries to be read again, then joins the one the outbox holds", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = {
      entries: [entry(4, R1, { payload: rowWith(R1), fields: { owner: "earlier" } })],
      unreadable: 0,
    };
    bridge.listFailures = 1;
    bridge.enqueueReplies = [4];
    const api = new FakeSyncApi();
    api.baselineFails = true;
    const { coordinator } = makeCoordinator({ api, bridge });
    await coordinator.startSession("agent-1");
    expect(await save(coordinator, R1, "note", "later")).toEqual({ kind: "queuedBehind" });
    expect(bridge.calls.filter((c) => /^(list|enqueue)/.test(c))).toEqual([
      "list agent-1",
      "list agent-1",
      "enqueue agent-1 01JLEDGER0001 1001 onto 4",
    ]);
    expect(coordinator.view().pendingCount).toBe(1);
    expect(coordinator.mergedRows().find((r) => r.id === R1)).toMatchObject({
      owner: "earlier",
      note: "later",
    });
  });

  it("an edit the host refuses as built on another entry is built again on what it holds", async () => {
    const bridge = new ScriptedOutbox();
    bridge.enqueueReplies = [new Error(OUTBOX_REASONS.stale), 9];
    const api = new FakeSyncApi();
    api.baselineFails = true;
    const { coordinator } = makeCoordinator({ api, bridge });
    await coordinator.startSession("agent-1");
    bridge.listing = {
      entries: [entry(9, R1, { fields: { owner: "other page" } })],
      unreadable: 0,
    };
    expect(await save(coordinator, R1, "note", "mine")).toEqual({ kind: "queued" });
    expect(bridge.calls.filter((c) => /^(list|enqueue)/.test(c))).toEqual([
      "list agent-1",
      "enqueue agent-1 01JLEDGER0001 1001 onto -",
      "list agent-1",
      "enqueue agent-1 01JLEDGER0001 1001 onto 9",
    ]);
    expect(coordinator.mergedRows().find((r) => r.id === R1)).toMatchObject({
      owner: "other page",
      note: "mine",
    });
  });

  it("a save before any login is not stored and says so", async () => {
    const { coordinator } = makeCoordinator({ seed: false });
    expect(await save(coordinator, R1, "note", "x")).toEqual({
      kind: "notStored",
      reason: NO_SESSION,
    });
    expect(coordinator.view().pendingCount).toBe(0);
  });
});

describe("stuck edits", () => {
  it("the agent's retry sends them again, and a commit clears them", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(3, R1, { status: "stuck", retry: 10 })], unreadable: 0 };
    const api = new FakeSyncApi();
    api.versions.set(R1, "1001");
    const { coordinator } = makeCoordinator({ api, bridge });
    await coordinator.startSession("agent-1");
    expect(coordinator.view().stuckCount).toBe(1);
    await coordinator.retryStuck();
    await coordinator.settled();
    expect(bridge.calls).toContain("mark 3 pending 0");
    expect(sentOps(api).map((op) => op.seq)).toEqual([3]);
    expect(coordinator.view()).toMatchObject({ stuckCount: 0, pendingCount: 0 });
  });

  it("counts as synced only what the outbox let go of", async () => {
    const bridge = new ScriptedOutbox();
    bridge.listing = { entries: [entry(3, R1), entry(4, R2)], unreadable: 0 };
    bridge.commitAckReply = new Error("本地存储错误: disk I/O error");
    const api = new FakeSyncApi();
    api.versions.set(R1, "1001").set(R2, "1001");
    const { coordinator } = makeCoordinator({ api, bridge });
    await coordinator.startSession("agent-1");
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(coordinator.view().pendingCount).toBe(2);
  });
});
