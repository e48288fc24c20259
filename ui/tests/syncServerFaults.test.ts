import { describe, expect, it, vi } from "vitest";
import { HttpStatusError, RefusedError, UnauthorizedError } from "../core/api";
import type { LedgerRow } from "../core/records";
import { badgeLine, bannerLine } from "../core/status/statusLines";
import {
  MemoryOutbox,
  NOT_CONFIRMED,
  selectShownRow,
  type Outbox,
  type SyncCoordinator,
} from "../core/sync";
import { deferred, FakeSyncApi, makeCoordinator, rowWith } from "./syncFakes";

const R1 = "01JLEDGER0001";
const R2 = "01JLEDGER0002";

/** A coordinator without samples, agent-1 logged in, the server holding the sample rows. */
async function desk(api = new FakeSyncApi(), outbox?: Outbox) {
  const made = makeCoordinator({ api, seed: false, outbox });
  await made.coordinator.startSession("agent-1");
  made.coordinator.rememberServerRows([rowWith(R1), rowWith(R2)]);
  return made;
}

/** Queues one edit of `id` while field saves cannot reach the server. */
async function queued(c: SyncCoordinator, api: FakeSyncApi, id: string, value: string) {
  api.patchFails = true;
  const baselineFails = api.baselineFails;
  api.baselineFails = true;
  const outcome = await c.editRow(rowWith(id)).save("note", value);
  await c.settled();
  api.baselineFails = baselineFails;
  return outcome;
}

const only = (c: SyncCoordinator) => {
  const [op] = [...c.view().conflictOps, ...(c.view().attentionOps ?? [])];
  return op;
};

describe("only what the agent changed is saved", () => {
  it("leaving a field with the value the panel showed sends nothing and queues nothing", async () => {
    const { coordinator, api } = await desk();
    const editor = coordinator.editRow(rowWith(R1));
    // Another agent changes the owner meanwhile; this panel still shows the old one.
    api.versions.set(R1, "1002");
    expect(await editor.save("owner", rowWith(R1).owner)).toEqual({ kind: "unchanged" });
    api.patchFails = true;
    api.baselineFails = true;
    expect(await editor.save("note", "改了备注")).toEqual({ kind: "queued" });
    expect(await editor.save("note", "改了备注")).toEqual({ kind: "unchanged" });
    await coordinator.settled();
    expect(api.patches).toEqual([[R1, "note", "改了备注"]]);
    expect(coordinator.snapshot().entries.map((e) => e.fields)).toEqual([{ note: "改了备注" }]);
  });
});

describe("a row another agent deleted", () => {
  it("a direct save of it answers gone: nothing is queued, nothing re-creates it", async () => {
    const { coordinator, api } = await desk();
    api.patchFails = false;
    api.deleteRow(R1);
    expect(await coordinator.editRow(rowWith(R1)).save("note", "迟到的修改")).toEqual({
      kind: "gone",
    });
    await coordinator.settled();
    expect(coordinator.view().pendingCount).toBe(0);
    expect(api.commits).toEqual([]);
  });

  it.each<[string, (api: FakeSyncApi) => void]>([
    ["the baseline omits it", (api) => api.deleteRow(R1)],
    ["the baseline gives it no version", (api) => api.nullVersions.add(R1)],
    [
      "the commit is refused and the baseline then omits it",
      (api) => {
        api.commitReply = () => {
          api.deleteRow(R1);
          throw new RefusedError("台账行不存在");
        };
      },
    ],
  ])("a queued edit of it, when %s, is a conflict that can only be discarded", async (_n, act) => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    act(api);
    const commitsBefore = api.commits.length;
    await coordinator.runSync();
    expect(api.commits.length - commitsBefore).toBeLessThanOrEqual(1);
    expect(coordinator.view().conflictOps).toMatchObject([{ id: R1, gone: true }]);
    api.patchFails = false;
    // Keeping the local copy is not offered: the choice discards the edit.
    expect(await coordinator.resolveConflict(only(coordinator).seq, "local")).toBe("done");
    expect(api.patches.filter(([, , v]) => v === "离线修改")).toHaveLength(1);
    expect(api.upserts).toEqual([]);
    await coordinator.runSync();
    expect(api.commits.length - commitsBefore).toBeLessThanOrEqual(1);
  });
});

describe("a row the page no longer knows", () => {
  it("an edit queued after the server's copy was chosen builds on the opened row", async () => {
    const { coordinator, api } = await desk();
    const editor = coordinator.editRow(rowWith(R1));
    await queued(coordinator, api, R1, "离线修改");
    api.versions.set(R1, "1007");
    await coordinator.runSync();
    expect(await coordinator.resolveConflict(only(coordinator).seq, "server")).toBe("done");
    api.deleteRow(R1);
    api.patchFails = true;
    api.baselineFails = true;
    await editor.save("owner", "不知道已删除");
    await coordinator.settled();
    expect(coordinator.snapshot().entries[0]).toMatchObject({ baseV: rowWith(R1).version });
    api.baselineFails = false;
    const commits = api.commits.length;
    await coordinator.runSync();
    expect(api.commits).toHaveLength(commits);
    expect(coordinator.view().conflictOps).toMatchObject([{ id: R1, gone: true }]);
  });
});

describe("a refusal is not an outage", () => {
  it("a refused direct save says why and queues nothing", async () => {
    const { coordinator, api } = await desk();
    api.updateLedgerRowField.mockRejectedValueOnce(
      new RefusedError("字段「note」过长（不超过 4000 字节）"),
    );
    expect(await coordinator.editRow(rowWith(R1)).save("note", "长".repeat(1400))).toEqual({
      kind: "refused",
      reason: "字段「note」过长（不超过 4000 字节）",
    });
    expect(coordinator.view().pendingCount).toBe(0);
  });

  it.each<[string, Error]>([
    ["an ok:false envelope", new RefusedError("字段「note」过长（不超过 4000 字节）")],
    ["HTTP 413", new HttpStatusError(413, "Too Large", "字段「note」过长（不超过 4000 字节）")],
    ["HTTP 422", new HttpStatusError(422, "Unprocessable", "字段「note」过长（不超过 4000 字节）")],
  ])(
    "a commit refused with %s is set aside with its reason; the run goes on",
    async (_n, refusal) => {
      const { coordinator, api } = await desk();
      await queued(coordinator, api, R1, "太长");
      await queued(coordinator, api, R2, "另一行");
      api.failCommit(1, refusal);
      expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
      expect(api.commits.map((c) => c.ops[0].id)).toEqual([R1, R2]);
      const view = coordinator.view();
      expect(view).toMatchObject({ pendingCount: 0, stuckCount: 1 });
      expect(view.attentionOps).toMatchObject([
        { id: R1, reason: "字段「note」过长（不超过 4000 字节）", retry: 0 },
      ]);
      expect(bannerLine(view)).toMatchObject({ kind: "stuck" });
      expect(badgeLine(view).text).toBe("1 条需要处理");
      // Runs leave it alone until the agent edits it; then it is sent again.
      await coordinator.runSync();
      expect(api.commits).toHaveLength(2);
      await queued(coordinator, api, R1, "短");
      expect(coordinator.view()).toMatchObject({ stuckCount: 0, pendingCount: 1 });
      await coordinator.runSync();
      expect(api.commits.at(-1)?.ops[0].payload).toMatchObject({ note: "短" });
    },
  );

  it("a commit refused because the row moved on is a conflict, whatever the refusal says", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.commitReply = () => {
      api.versions.set(R1, "1005");
      throw new RefusedError("操作未完成");
    };
    await coordinator.runSync();
    expect(coordinator.view()).toMatchObject({ stuckCount: 0 });
    expect(coordinator.view().conflictOps).toMatchObject([{ id: R1 }]);
    expect(only(coordinator).gone).toBeUndefined();
  });

  it("an outage of any length never sets an entry aside", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    for (let i = 1; i <= 12; i++) api.failCommit(i, new HttpStatusError(503, "Unavailable"));
    for (let i = 0; i < 12; i++) await coordinator.runSync();
    expect(coordinator.view()).toMatchObject({ pendingCount: 1, stuckCount: 0 });
    expect(coordinator.snapshot().entries[0].retry).toBe(0);
    expect(coordinator.lastSyncedAt).toBeNull();
  });
});

describe("a commit settles only on proof", () => {
  it.each<[string, (request: { ops: { seq: number }[] }) => unknown]>([
    ["an empty applied list", () => ({ applied: [] })],
    ["another entry applied", (r) => ({ applied: [{ seq: r.ops[0].seq + 7, id: "X" }] })],
    ["no applied list", () => ({})],
  ])("a 2xx reply with %s keeps the entry, set aside as unconfirmed", async (_n, reply) => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.commitReply = reply;
    expect(await coordinator.runSync()).toEqual({ synced: 0, conflicts: 0 });
    expect(coordinator.view().attentionOps).toMatchObject([{ id: R1, reason: NOT_CONFIRMED }]);
  });
});

describe("versions given as numbers", () => {
  it("compare as their decimal text and move the row on", async () => {
    const api = new FakeSyncApi();
    api.numericVersions = true;
    const { coordinator } = await desk(api);
    coordinator.rememberServerRows([{ ...rowWith(R1), version: 1001 as unknown as string }]);
    await queued(coordinator, api, R1, "离线修改");
    expect(coordinator.snapshot().entries[0].baseV).toBe("1001");
    expect(await coordinator.runSync()).toEqual({ synced: 1, conflicts: 0 });
    expect(coordinator.snapshot().known[R1].row.version).toBe("1002");
  });
});

describe("the rows shown only move forward", () => {
  it("after a run the committed content shows on the row the list gave before it", async () => {
    const { coordinator, api } = await desk();
    const listed = rowWith(R1);
    await queued(coordinator, api, R1, "离线修改");
    expect(selectShownRow(coordinator.snapshot(), listed).note).toBe("离线修改");
    await coordinator.runSync();
    expect(coordinator.view().pendingCount).toBe(0);
    expect(selectShownRow(coordinator.snapshot(), listed).note).toBe("离线修改");
  });

  it("a list reply asked for before a commit, arriving after it, does not take the row back", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    const asked = coordinator.listAsked();
    await coordinator.runSync();
    coordinator.rememberServerRows([rowWith(R1)], asked);
    expect(coordinator.shownRow(rowWith(R1)).note).toBe("离线修改");
  });

  it("after the server's copy is chosen the row is read again before it is trusted", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.versions.set(R1, "1007");
    await coordinator.runSync();
    const wanted = coordinator.snapshot().rowsWanted;
    expect(await coordinator.resolveConflict(only(coordinator).seq, "server")).toBe("done");
    expect(coordinator.snapshot().rowsWanted).toBe(wanted + 1);
    expect(coordinator.snapshot().known[R1]).toBeUndefined();
    const server = { ...rowWith(R1), note: "服务器的", version: "1007" };
    coordinator.rememberServerRows([server], 0);
    expect(coordinator.shownRow(rowWith(R1)).note).toBe("服务器的");
  });
});

describe("sent means the request may have reached the server", () => {
  it.each<[string, Error, boolean]>([
    ["answered 503", new HttpStatusError(503, "Unavailable"), false],
    ["refused outright", new TypeError("Couldn't connect to server"), false],
    ["lost after it left", new TypeError("Failed to fetch"), true],
  ])("a commit %s", async (_n, failure, sent) => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.failCommit(1, failure);
    await coordinator.runSync();
    expect(coordinator.snapshot().entries[0].sent).toBe(sent);
  });

  it.each<[string, Error, boolean]>([
    ["whose reply was lost is queued as maybe saved", new TypeError("Failed to fetch"), true],
    ["that never left is queued plainly", new TypeError("Could not resolve host: api"), false],
  ])("a field save %s", async (_n, failure, sent) => {
    const { coordinator, api } = await desk();
    api.baselineFails = true;
    api.updateLedgerRowField.mockRejectedValueOnce(failure);
    expect(await coordinator.editRow(rowWith(R1)).save("note", "x")).toEqual({ kind: "queued" });
    await coordinator.settled();
    expect(coordinator.snapshot().entries[0].sent).toBe(sent);
  });

  it("a later request that never left keeps the mark an earlier lost reply set", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.failCommit(1, new TypeError("Failed to fetch"));
    await coordinator.runSync();
    api.failCommit(2, new HttpStatusError(503, "Unavailable"));
    await coordinator.runSync();
    expect(coordinator.snapshot().entries[0].sent).toBe(true);
  });

  it("keeping the local copy while the server is unreachable does not leave it marked", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.versions.set(R1, "1007");
    await coordinator.runSync();
    api.updateLedgerRowField.mockRejectedValueOnce(new TypeError("Couldn't connect to server"));
    expect(await coordinator.resolveConflict(only(coordinator).seq, "local")).toBe("notSent");
    expect(coordinator.snapshot().entries[0].sent).toBe(false);
  });
});

describe("effects belong to their session", () => {
  it("a save from a panel whose session a 401 ended is kept in the outbox as that agent's", async () => {
    const { coordinator, api } = await desk();
    const editor = coordinator.editRow(rowWith(R1));
    coordinator.endSession();
    expect(await editor.save("note", "正在输入的")).toEqual({ kind: "keptSignedOut" });
    expect(api.patches).toEqual([]);
    await coordinator.startSession("agent-2");
    expect(coordinator.view().pendingCount).toBe(0);
    await coordinator.startSession("agent-1");
    expect(coordinator.mergedRows().find((r) => r.id === R1)?.note).toBe("正在输入的");
  });

  it("a 401 on a direct save keeps the value for the agent and starts no run", async () => {
    const { coordinator, api } = await desk();
    api.updateLedgerRowField.mockRejectedValueOnce(new UnauthorizedError());
    expect(await coordinator.editRow(rowWith(R1)).save("note", "x")).toEqual({
      kind: "keptSignedOut",
    });
    await coordinator.settled();
    expect(api.baselineCalls).toBe(0);
  });

  it("keeping the local copy writes nothing under the next agent's login", async () => {
    const { coordinator, api } = await desk();
    api.patchFails = true;
    api.baselineFails = true;
    const editor = coordinator.editRow(rowWith(R1));
    await editor.save("note", "甲");
    await editor.save("owner", "乙");
    await coordinator.settled();
    api.baselineFails = false;
    api.versions.set(R1, "1007");
    await coordinator.runSync();
    api.patchFails = false;
    const slow = deferred<unknown>();
    api.updateLedgerRowField.mockImplementationOnce(async (...args) => {
      api.patches.push(args as [string, string, unknown]);
      return slow.promise as Promise<never>;
    });
    const choice = coordinator.resolveConflict(only(coordinator).seq, "local");
    await vi.waitFor(() => expect(api.patches).toHaveLength(1));
    coordinator.endSession();
    await coordinator.startSession("agent-2");
    slow.resolve({});
    expect(await choice).toBe("failed");
    expect(api.patches).toHaveLength(1);
  });
});

describe("what the screen says of the outbox", () => {
  it("a read that fails twice is its own state, never 已同步", async () => {
    const memory = new MemoryOutbox();
    let failures = 2;
    const outbox: Outbox = {
      ...Object.fromEntries(
        (["enqueue", "mark", "markSent", "settleCommit", "discard"] as const).map((k) => [
          k,
          memory[k].bind(memory),
        ]),
      ),
      list: async (userId: string) => {
        if (failures-- > 0) throw new Error("database is locked");
        return memory.list(userId);
      },
    } as Outbox;
    const { coordinator } = makeCoordinator({ seed: false, outbox });
    await coordinator.startSession("agent-1");
    const view = coordinator.view();
    expect(view.outboxUnread).toBe(true);
    expect(badgeLine(view).text).toBe("暂存库未能读取");
    expect(bannerLine(view).kind).toBe("unread");
  });

  it("a lone surrogate is refused in Chinese before anything is sent", async () => {
    const { coordinator, api } = await desk();
    api.patchFails = false;
    expect(await coordinator.editRow(rowWith(R1)).save("note", "坏\uD800字")).toEqual({
      kind: "notStored",
      reason: "此内容含无法保存的字符",
    });
    expect(api.patches).toEqual([]);
  });

  it("上次同步 is the end of the last run that reached the server", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.failCommit(1, new TypeError("Failed to fetch"));
    await coordinator.runSync();
    expect(coordinator.lastSyncedAt).toBeNull();
    await coordinator.runSync();
    expect(coordinator.lastSyncedAt).not.toBeNull();
  });
});

describe("the conflict card", () => {
  it("shows the server's value of each changed field once the page has read it", async () => {
    const { coordinator, api } = await desk();
    await queued(coordinator, api, R1, "离线修改");
    api.versions.set(R1, "1007");
    await coordinator.runSync();
    expect(only(coordinator).server).toBeUndefined();
    const server: LedgerRow = { ...rowWith(R1), note: "另一坐席的", version: "1007" };
    coordinator.rememberServerRows([server]);
    expect(only(coordinator).server).toEqual({ note: "另一坐席的" });
  });
});
