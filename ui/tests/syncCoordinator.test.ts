import { describe, expect, it, vi } from "vitest";
import type { SyncView } from "../core/records";
import { SAMPLE_QUEUED_OPS } from "../core/sync";
import { deferred, FakeOutbox, FakeSyncApi, makeCoordinator, rowWith } from "./syncFakes";

const R1 = "01JLEDGER0001";
const R2 = "01JLEDGER0002";
const R3 = "01JLEDGER0003";
const R4 = "01JLEDGER0004";

function emptyCoordinator(api = new FakeSyncApi(), bridge = new FakeOutbox(false)) {
  return makeCoordinator({ api, bridge, seed: false });
}

describe("SyncCoordinator at start", () => {
  it("shows one pending, one conflicting and one stuck sample", () => {
    const { coordinator } = makeCoordinator();
    const view = coordinator.view();
    expect(view).toMatchObject({ online: true, syncing: false, pendingCount: 1, stuckCount: 1 });
    expect(view.conflictOps.map((op) => op.seq)).toEqual([2]);
    expect(view.lastSyncedAt).toBeNull();
    expect([R1, R2, R3, R4].map((id) => coordinator.rowStatus(id))).toEqual([
      "synced",
      "conflict",
      "pending",
      "stuck",
    ]);
  });

  it("merges the sample edits into the mirror rows, ordered by id", () => {
    const { coordinator } = makeCoordinator();
    const rows = coordinator.mergedRows();
    expect(rows.map((r) => r.id)).toEqual([R1, R2, R3, R4]);
    expect(rows[1].owner).toBe(SAMPLE_QUEUED_OPS[1].payload?.owner);
    expect(rows[2].note).toBe(SAMPLE_QUEUED_OPS[0].payload?.note);
    expect(rows[3].note).toBe(SAMPLE_QUEUED_OPS[2].payload?.note);
    rows[0].owner = "changed by a caller";
    expect(coordinator.mergedRows()[0].owner).not.toBe("changed by a caller");
  });

  it("ranks conflict over stuck over pending for one row", () => {
    const { coordinator } = emptyCoordinator();
    const op = (seq: number, status: "pending" | "conflict" | "stuck") => ({
      seq,
      op: "upsert" as const,
      id: "X",
      localTs: 0,
      retry: 0,
      status,
    });
    coordinator.queue = [op(1, "pending"), op(2, "conflict")];
    expect(coordinator.rowStatus("X")).toBe("conflict");
    coordinator.queue = [op(1, "pending"), op(2, "stuck")];
    expect(coordinator.rowStatus("X")).toBe("stuck");
  });

  it("leaves rows queued for deletion out of the merged rows", () => {
    const { coordinator } = makeCoordinator();
    coordinator.queue.push({
      seq: 9,
      op: "delete",
      id: R1,
      localTs: 0,
      retry: 0,
      status: "pending",
    });
    expect(coordinator.mergedRows().map((r) => r.id)).toEqual([R2, R3, R4]);
  });
});

describe("writeWithFallback", () => {
  it("on success updates the mirror without telling listeners", async () => {
    const api = new FakeSyncApi();
    api.upsertFails = false;
    const { coordinator } = makeCoordinator({ api });
    const listener = vi.fn();
    coordinator.subscribe(listener);
    await coordinator.writeWithFallback(rowWith(R1, { owner: "新联系人" }), "1001");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(coordinator.mirror[0].owner).toBe("新联系人");
    expect(coordinator.queue).toHaveLength(3);
  });

  it("absorbs a second failed write of a row into its pending operation", async () => {
    const { coordinator } = emptyCoordinator();
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.writeWithFallback(rowWith(R1, { owner: "B" }), "1005");
    expect(coordinator.queue).toHaveLength(1);
    expect(coordinator.queue[0]).toMatchObject({ seq: 101, baseV: "1005", status: "pending" });
    expect(coordinator.queue[0].payload?.owner).toBe("B");
  });

  it("appends a new operation behind a conflicting one", async () => {
    const { coordinator } = makeCoordinator();
    await coordinator.writeWithFallback(rowWith(R2, { note: "x" }), "1002");
    expect(coordinator.queue.map((op) => [op.seq, op.id, op.status])).toEqual([
      [1, R3, "pending"],
      [2, R2, "conflict"],
      [3, R4, "stuck"],
      [101, R2, "pending"],
    ]);
    expect(coordinator.view().pendingCount).toBe(2);
  });

  it("gives the latest local state of a row, so a later field keeps the earlier one", async () => {
    const { coordinator } = emptyCoordinator();
    expect(coordinator.localRow(R1)).toBeUndefined();
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    const next = { ...coordinator.localRow(R1)!, note: "N" };
    await coordinator.writeWithFallback(next, "1001");
    expect(coordinator.queue[0].payload).toMatchObject({ owner: "A", note: "N" });
  });
});

describe("runSync", () => {
  it("commits a matching operation and turns a differing one into a conflict", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = emptyCoordinator(api);
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.writeWithFallback(rowWith(R2, { owner: "B" }), "1002");
    api.versions.set(R1, "1001").set(R2, "1007");
    const views: SyncView[] = [];
    coordinator.subscribe((v) => views.push(v));
    const result = await coordinator.runSync();
    expect(result).toEqual({ synced: 1, conflicts: 1 });
    expect(api.commits).toEqual([
      {
        ops: [
          { seq: 101, op: "upsert", id: R1, payload: rowWith(R1, { owner: "A" }), baseV: "1001" },
        ],
      },
    ]);
    expect(coordinator.queue.map((op) => [op.seq, op.status])).toEqual([[102, "conflict"]]);
    expect(views.map((v) => v.syncing)).toEqual([false, true, false]);
    expect(coordinator.lastSyncedAt).toBe("2026-10-20T06:05:00.000Z");
  });

  it("compares versions as exact text and skips rows the baseline does not list", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = emptyCoordinator(api);
    await coordinator.writeWithFallback(rowWith(R1), "1001");
    await coordinator.writeWithFallback(rowWith("01JNEW"), "7");
    api.versions.set(R1, "1001.0");
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 1 });
    expect(api.commits.map((c) => c.ops[0].id)).toEqual(["01JNEW"]);
  });

  it("commits at most 20 operations per run", async () => {
    const api = new FakeSyncApi();
    const { coordinator } = emptyCoordinator(api);
    for (let i = 0; i < 25; i++) await coordinator.writeWithFallback(rowWith(`R${i}`), "");
    expect(await coordinator.runSync()).toEqual({ synced: 20, conflicts: 0 });
    expect(coordinator.view().pendingCount).toBe(5);
    expect(coordinator.queue[0].id).toBe("R20");
  });

  it.each([
    [9, "stuck", 10],
    [3, "pending", 4],
  ])(
    "a failed commit at retry %i leaves the operation %s and stops the batch",
    async (retry, status, after) => {
      const api = new FakeSyncApi();
      const { coordinator } = emptyCoordinator(api);
      await coordinator.writeWithFallback(rowWith(R1), "1001");
      await coordinator.writeWithFallback(rowWith(R2), "1002");
      await coordinator.writeWithFallback(rowWith(R3), "1003");
      coordinator.queue[1].retry = retry;
      api.failingCommits.add(2);
      expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
      expect(api.commits.map((c) => c.ops[0].id)).toEqual([R1, R2]);
      expect(coordinator.queue.map((op) => [op.id, op.status, op.retry])).toEqual([
        [R2, status, after],
        [R3, "pending", 0],
      ]);
    },
  );

  it("refuses a second run while one is under way, even with conflicts", async () => {
    const api = new FakeSyncApi();
    const gate = deferred<void>();
    api.commitGate = () => gate.promise;
    const { coordinator } = makeCoordinator({ api });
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
    const listener = vi.fn();
    coordinator.subscribe(listener);
    await expect(coordinator.runSync()).rejects.toThrow("Failed to fetch");
    expect(coordinator.syncing).toBe(false);
    expect(coordinator.lastSyncedAt).toBeNull();
    expect(coordinator.queue.map((op) => op.status)).toEqual(["pending", "conflict", "stuck"]);
    expect(listener.mock.calls.map(([v]) => v.syncing)).toEqual([false, true, false]);
  });
});

describe("resolveConflict", () => {
  it.each([
    ["local", false, []],
    ["local", true, [2]],
    ["server", true, []],
  ] as const)("keeping the %s copy (upsert failing=%s)", async (choice, fails, left) => {
    const api = new FakeSyncApi();
    api.upsertFails = fails;
    const { coordinator } = makeCoordinator({ api });
    await coordinator.resolveConflict(2, choice);
    expect(coordinator.queue.map((op) => op.seq)).toEqual([1, ...left, 3]);
    expect(api.upserts).toHaveLength(choice === "local" ? 1 : 0);
    if (left.length)
      expect(coordinator.queue[1]).toMatchObject({ status: "pending", baseV: "1002" });
    const mirrorOwner = coordinator.mirror[1].owner;
    expect(mirrorOwner).toBe(choice === "local" && !fails ? "陈静（教务处）" : "陈静");
  });

  it("does nothing for an unknown number", async () => {
    const { coordinator } = makeCoordinator();
    const listener = vi.fn();
    coordinator.subscribe(listener);
    await coordinator.resolveConflict(999, "server");
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("native outbox", () => {
  async function inShell(options: { seed?: boolean; bridge?: FakeOutbox; api?: FakeSyncApi } = {}) {
    const bridge = options.bridge ?? new FakeOutbox(true);
    const api = options.api ?? new FakeSyncApi();
    const made = makeCoordinator({ api, bridge, seed: options.seed ?? false });
    return { ...made, bridge, api };
  }

  it("opens the outbox at start and forwards no edit before it answered", async () => {
    const bridge = new FakeOutbox(true);
    const gate = deferred<void>();
    bridge.initGate = gate.promise;
    const { coordinator } = await inShell({ bridge });
    await coordinator.writeWithFallback(rowWith(R1), "1001");
    await Promise.resolve();
    expect(bridge.calls).toEqual(["init"]);
    gate.resolve();
    await coordinator.nativeSettled();
    expect(bridge.calls).toEqual(["init", `enqueue ${R1}`]);
    expect(bridge.initPaths).toEqual(["/data/vqr/vqr_outbox.sqlite3"]);
    expect(bridge.seqsOf("agent-1")).toEqual([1]);
  });

  it("without a data directory opens nothing and forwards nothing", async () => {
    const bridge = new FakeOutbox(true);
    const { coordinator } = makeCoordinator({ bridge, seed: false, outboxPath: async () => null });
    await coordinator.writeWithFallback(rowWith(R1), "1001");
    await coordinator.nativeSettled();
    expect(bridge.calls).toEqual([]);
    expect(coordinator.view().pendingCount).toBe(1);
  });

  it("acknowledges the native numbers of committed operations, never its own", async () => {
    const { coordinator, bridge, api } = await inShell({ seed: true });
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.writeWithFallback(rowWith(R1, { note: "B" }), "1001");
    api.versions.set(R1, "1001").set(R3, "1003");
    expect(await coordinator.runSync()).toEqual({ synced: 2, conflicts: 1 });
    await coordinator.nativeSettled();
    expect(bridge.calls.filter((c) => c.startsWith("ack"))).toEqual(["ack 1"]);
    expect(bridge.entries).toEqual([]);
    // A later edit of a committed row is based on the version that commit made.
    expect(coordinator.mirror.find((r) => r.id === R3)?.version).toBe("1004");
  });

  it("acknowledges every entry the host kept for one operation", async () => {
    const { coordinator, bridge, api } = await inShell();
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.writeWithFallback(rowWith(R2, { owner: "B" }), "1002");
    await coordinator.writeWithFallback(rowWith(R1, { owner: "C" }), "1001");
    await coordinator.nativeSettled();
    expect(bridge.seqsOf("agent-1")).toEqual([1, 2, 3]);
    api.versions.set(R1, "1001").set(R2, "1002");
    api.failingCommits.add(2);
    await coordinator.runSync();
    await coordinator.nativeSettled();
    expect(bridge.calls.filter((c) => c.startsWith("ack"))).toEqual(["ack 1,3"]);
    expect(bridge.seqsOf("agent-1")).toEqual([2]);
  });

  it("restores the agent's entries after the samples and replays them", async () => {
    const bridge = new FakeOutbox(true);
    bridge.initialized = true;
    await bridge.enqueue("agent-1", {
      op: "upsert",
      id: R1,
      payload: rowWith(R1, { owner: "A" }),
      baseV: "1001",
    });
    await bridge.enqueue("agent-1", {
      op: "upsert",
      id: R4,
      payload: rowWith(R4, { note: "N" }),
      baseV: "1004",
    });
    await bridge.enqueue("agent-1", {
      op: "upsert",
      id: R1,
      payload: rowWith(R1, { owner: "A", note: "M" }),
      baseV: "1001",
    });
    await bridge.enqueue("someone-else", {
      op: "upsert",
      id: R2,
      payload: rowWith(R2),
      baseV: "1002",
    });
    bridge.entries[1].retry = 4;
    const { coordinator, api } = await inShell({ bridge, seed: true });
    await coordinator.restoreFromNative("agent-1");
    await coordinator.restoreFromNative("agent-1");
    expect(bridge.calls.filter((c) => c.startsWith("list"))).toEqual(["list agent-1"]);
    expect(coordinator.queue.map((op) => [op.seq, op.id, op.retry, op.baseV])).toEqual([
      [1, R3, 0, "1003"],
      [2, R2, 0, "1002"],
      [3, R4, 11, "1004"],
      [101, R1, 0, "1001"],
      [102, R4, 4, "1004"],
    ]);
    expect(coordinator.queue[3].payload).toMatchObject({ owner: "A", note: "M" });
    expect(coordinator.view().pendingCount).toBe(3);
    expect(coordinator.rowStatus(R1)).toBe("pending");

    api.versions.set(R1, "1001").set(R3, "1003").set(R4, "1004");
    expect(await coordinator.runSync()).toEqual({ synced: 3, conflicts: 1 });
    await coordinator.nativeSettled();
    expect(bridge.seqsOf("agent-1")).toEqual([]);
    expect(bridge.seqsOf("someone-else")).toEqual([4]);
  });

  it("sets another agent's edits aside at a login and gives them back at theirs", async () => {
    let user = "agent-1";
    const bridge = new FakeOutbox(true);
    const api = new FakeSyncApi();
    const { coordinator } = makeCoordinator({ api, bridge, seed: false, userId: () => user });
    await coordinator.restoreFromNative("agent-1");
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.nativeSettled();

    user = "agent-2";
    await coordinator.restoreFromNative("agent-2");
    expect(coordinator.queue).toEqual([]);
    api.versions.set(R1, "1001");
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(api.commits).toHaveLength(0);
    expect(bridge.seqsOf("agent-1")).toEqual([1]);

    user = "agent-1";
    await coordinator.restoreFromNative("agent-1");
    expect(coordinator.queue.map((op) => [op.id, op.payload?.owner])).toEqual([[R1, "A"]]);
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
    await coordinator.nativeSettled();
    expect(bridge.seqsOf("agent-1")).toEqual([]);
  });

  it.each([
    ["server", false, ["resolve 1 false"], []],
    ["local", false, ["resolve 1 false"], []],
    ["local", true, ["resolve 1 true"], [1]],
  ] as const)(
    "settles the native entry when the agent keeps the %s copy (upsert failing=%s)",
    async (choice, fails, calls, left) => {
      const api = new FakeSyncApi();
      const { coordinator, bridge } = await inShell({ api });
      await coordinator.writeWithFallback(rowWith(R1), "1001");
      api.versions.set(R1, "1009");
      await coordinator.runSync();
      expect(coordinator.queue[0].status).toBe("conflict");
      api.upsertFails = fails;
      await coordinator.resolveConflict(101, choice);
      await coordinator.nativeSettled();
      expect(bridge.calls.filter((c) => c.startsWith("resolve"))).toEqual(calls);
      expect(bridge.seqsOf("agent-1")).toEqual(left);
    },
  );

  it("keeps an edit absorbed while its operation's commit is in flight", async () => {
    const api = new FakeSyncApi();
    const { coordinator, bridge } = await inShell({ api });
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    api.versions.set(R1, "1001");
    const gate = deferred<void>();
    api.commitGate = () => gate.promise;
    const run = coordinator.runSync();
    await vi.waitFor(() => expect(api.commits).toHaveLength(1));
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A", note: "later" }), "1001");
    gate.resolve();
    await run;
    api.commitGate = null;
    expect(coordinator.queue).toHaveLength(1);
    expect(coordinator.queue[0]).toMatchObject({ status: "pending", baseV: "1002" });

    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
    expect(api.commits[1].ops[0]).toMatchObject({ baseV: "1002", payload: { note: "later" } });
    await coordinator.nativeSettled();
    expect(coordinator.queue).toEqual([]);
    expect(bridge.seqsOf("agent-1")).toEqual([]);
  });

  it("the absorbed edit survives in the outbox until it is committed", async () => {
    const api = new FakeSyncApi();
    const { coordinator, bridge } = await inShell({ api });
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A" }), "1001");
    await coordinator.nativeSettled();
    api.versions.set(R1, "1001");
    const gate = deferred<void>();
    api.commitGate = () => gate.promise;
    const run = coordinator.runSync();
    await vi.waitFor(() => expect(api.commits).toHaveLength(1));
    await coordinator.writeWithFallback(rowWith(R1, { owner: "A", note: "later" }), "1001");
    gate.resolve();
    await run;
    await coordinator.nativeSettled();
    expect(bridge.entries).toHaveLength(1);
    expect(bridge.entries[0]).toMatchObject({ baseV: "1002", payload: { note: "later" } });
  });
});
