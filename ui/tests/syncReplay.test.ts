import { afterEach, describe, expect, it, vi } from "vitest";
import { HttpStatusError } from "../core/api";
import type { CommitRequest } from "../core/records";
import {
  JOURNAL_CAP,
  MemoryJournal,
  MemoryOutbox,
  type SyncCoordinator,
  type SyncCoordinatorOptions,
} from "../core/sync";
import { bannerLine } from "../core/status/statusLines";
import { canonical } from "../core/sync/journal/commitKey";
import { BACKOFF_CAP_MS } from "../core/sync/retryBackoff";
import { FakeSyncApi, makeCoordinator, rowWith } from "./syncFakes";

const R1 = "01JLEDGER0001";
const R2 = "01JLEDGER0002";
const LOST = () => new TypeError("Load failed");

/**
 * A server that keeps, per key, the body it applied and the reply it gave:
 * a repeat is answered from memory, the key with another body is a 422.
 * `dropReplies` commits are applied and their replies lost; `honoursKeys`
 * false is a server that ignores the header.
 */
class KeyedServer extends FakeSyncApi {
  readonly kept = new Map<string, { body: string; reply: unknown }>();
  readonly keys: (string | undefined)[] = [];
  dropReplies = 0;
  honoursKeys = true;
  applied = 0;
  down = false;
  downStatus: { status: number; retryAfter: string | null } | null = null;
  attempts = 0;

  constructor() {
    super();
    const apply = this.syncCommit.getMockImplementation()!;
    this.syncCommit.mockImplementation(async (request: CommitRequest, key?: string) => {
      this.attempts += 1;
      if (this.down) throw new TypeError("Couldn't connect to server");
      if (this.downStatus) {
        const { status, retryAfter } = this.downStatus;
        throw new HttpStatusError(status, "Unavailable", null, retryAfter);
      }
      this.keys.push(key);
      const held = key && this.honoursKeys ? this.kept.get(key) : undefined;
      if (held) {
        if (held.body !== canonical(request))
          throw new HttpStatusError(422, "", "幂等键已用于另一次提交");
        return held.reply;
      }
      const op = request.ops[0];
      if (op.baseV && this.versions.get(op.id) !== op.baseV) {
        throw new HttpStatusError(409, "Conflict", "版本冲突");
      }
      const reply = await apply(request);
      this.applied += 1;
      if (key) this.kept.set(key, { body: canonical(request), reply });
      if (this.dropReplies > 0) {
        this.dropReplies -= 1;
        throw LOST();
      }
      return reply;
    });
  }
}

/**
 * A page of agent-1 whose outbox holds an edit of each row, queued by an
 * earlier page (so no run of this one has failed yet).
 */
async function agentWith(
  api: KeyedServer,
  ids: string[],
  options: Omit<Partial<SyncCoordinatorOptions>, "api"> = {},
) {
  const outbox = options.outbox ?? new MemoryOutbox();
  const earlier = makeCoordinator({ api, outbox, seed: false }).coordinator;
  await earlier.startSession("agent-1");
  api.baselineFails = true;
  for (const id of ids) await earlier.editRow(rowWith(id)).save("owner", `新 ${id}`);
  await earlier.settled();
  earlier.endSession();
  api.baselineFails = false;
  for (const id of ids) api.versions.set(id, "1001");
  const c = makeCoordinator({ api, outbox, seed: false, now: () => Date.now(), ...options });
  await c.coordinator.startSession("agent-1");
  return c.coordinator;
}

/** The agent presses "立即同步" and everything it started is over. */
async function syncNow(c: SyncCoordinator) {
  const result = await c.runSync();
  await c.settled();
  return result;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("exactly-once commits", () => {
  it("a lost reply ends committed once on the next run, with the same key and no conflict", async () => {
    const api = new KeyedServer();
    const c = await agentWith(api, [R1]);
    api.dropReplies = 1;
    expect(await syncNow(c)).toEqual({ synced: 0, conflicts: 0 });
    expect(c.view().pendingCount).toBe(1);
    expect(api.versions.get(R1)).toBe("1002");
    expect(await syncNow(c)).toEqual({ synced: 1, conflicts: 0 });
    expect(api.applied).toBe(1);
    expect(api.versions.get(R1)).toBe("1002");
    expect(api.keys[0]).toMatch(/^[0-9a-f]{32}:\d+\.[0-9a-f]{16}$/);
    expect(api.keys[1]).toBe(api.keys[0]);
    expect(c.view()).toMatchObject({ pendingCount: 0, conflictOps: [] });
  });

  it("an edit joined after a lost reply is no longer that request: the may-have-been-saved conflict, no key reused", async () => {
    const api = new KeyedServer();
    const c = await agentWith(api, [R1]);
    api.dropReplies = 1;
    await syncNow(c);
    api.baselineFails = true;
    await c.editRow(rowWith(R1)).save("note", "后来的");
    await c.settled();
    api.baselineFails = false;
    await syncNow(c);
    expect(api.keys).toHaveLength(1);
    expect(api.applied).toBe(1);
    expect(c.view().conflictOps).toMatchObject([{ id: R1, sent: true }]);
  });

  it("a request that never left is sent again, with the edit joined since", async () => {
    const api = new KeyedServer();
    const c = await agentWith(api, [R1]);
    api.down = true;
    await syncNow(c);
    api.down = false;
    api.baselineFails = true;
    await c.editRow(rowWith(R1)).save("note", "后来的");
    await c.settled();
    api.baselineFails = false;
    expect(await syncNow(c)).toEqual({ synced: 1, conflicts: 0 });
    expect(api.commits.at(-1)!.ops[0].payload).toMatchObject({ note: "后来的" });
    expect(api.applied).toBe(1);
  });

  it("a server that ignores keys still meets the base check: the lost reply's entry is the may-have-been-saved conflict", async () => {
    const api = new KeyedServer();
    api.honoursKeys = false;
    const c = await agentWith(api, [R1]);
    api.dropReplies = 1;
    await syncNow(c);
    await syncNow(c);
    expect(api.applied).toBe(1);
    expect(c.view().conflictOps).toMatchObject([{ id: R1, sent: true }]);
  });

  it("the browser preview's install id is one per page, the key one per entry and body", async () => {
    const api = new KeyedServer();
    const c = await agentWith(api, ["R-a", "R-b"]);
    await syncNow(c);
    const [a, b] = api.keys.map((k) => k!.split(":"));
    expect(a[0]).toBe(b[0]);
    expect(a[1]).not.toBe(b[1]);
    const api2 = new KeyedServer();
    await syncNow(await agentWith(api2, [R1]));
    expect(api2.keys[0]!.split(":")[0]).not.toBe(a[0]);
  });
});

describe("the outbox's writes around each commit", () => {
  it("commits one at a time, marks the next entry sent with the acknowledgement, and unmarks what a stopped run readied", async () => {
    const api = new KeyedServer();
    const outbox = new MemoryOutbox();
    const writes: string[] = [];
    const markSent = outbox.markSent.bind(outbox);
    vi.spyOn(outbox, "markSent").mockImplementation(async (seq, sent) => {
      writes.push(`${sent ? "sent" : "unsent"} ${seq}`);
      return markSent(seq, sent);
    });
    const thenSent = outbox.settleCommitThenSend.bind(outbox);
    vi.spyOn(outbox, "settleCommitThenSend").mockImplementation(async (seq, p, v, next) => {
      writes.push(`ack ${seq} + sent ${next}`);
      return thenSent(seq, p, v, next);
    });
    const apply = api.syncCommit.getMockImplementation()!;
    let flying = 0;
    let most = 0;
    api.syncCommit.mockImplementation(async (...args) => {
      most = Math.max(most, ++flying);
      try {
        return await apply(...args);
      } finally {
        flying -= 1;
      }
    });
    // Rows of the same version as R1's: an edit of each is sent, none is a conflict.
    const [A, B, C] = ["01JPIPE0001", "01JPIPE0002", "01JPIPE0003"];
    const c = await agentWith(api, [A, B, C], { outbox });
    const [s1, s2, s3] = c.snapshot().entries.map((e) => e.seq);
    // The second commit never leaves: the run stops there.
    api.failCommit(api.commits.length + 2, new TypeError("Couldn't connect to server"));

    expect(await syncNow(c)).toMatchObject({ synced: 1 });
    expect(most).toBe(1);
    expect(api.applied).toBe(1);
    expect(writes).toEqual([
      `sent ${s1}`,
      `sent ${s2}`,
      // Readied while the second commit travelled.
      `ack ${s1} + sent ${s3}`,
      `unsent ${s2}`,
      `unsent ${s3}`,
    ]);
    const left = (await outbox.list("agent-1")).entries;
    expect(left.map((e) => [e.id, e.status, e.sent])).toEqual([
      [B, "pending", false],
      [C, "pending", false],
    ]);
  });
});

describe("backoff of automatic runs", () => {
  it("holds timers and the network's return after an unreachable run until it is due; the agent's run goes at once", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 9, 20, 6, 5, 0) });
    const api = new KeyedServer();
    const c = await agentWith(api, [R1], { random: () => 0.5 });
    api.down = true;
    await syncNow(c);
    expect(api.attempts).toBe(1);
    // The first failure waits half of 2 s.
    expect(c.view().retryAt).toBe(Date.now() + 1000);
    expect(await c.autoSync()).toEqual({ synced: 0, conflicts: 0 });
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(999);
    await c.settled();
    expect(api.attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await c.autoSync();
    await c.settled();
    expect(api.attempts).toBe(2);
    // The second waits half of 4 s; the agent's own run does not.
    expect(c.view().retryAt).toBe(Date.now() + 2000);
    api.down = false;
    expect(await syncNow(c)).toEqual({ synced: 1, conflicts: 0 });
    expect(c.view().retryAt).toBeNull();
  });

  it("honours Retry-After on 429 and 503 when it asks for longer than the jitter", async () => {
    for (const status of [429, 503]) {
      vi.useFakeTimers({ now: Date.UTC(2026, 9, 20, 6, 5, 0) });
      const api = new KeyedServer();
      const c = await agentWith(api, [R1], { random: () => 0 });
      api.downStatus = { status, retryAfter: "120" };
      await syncNow(c);
      expect(c.view().retryAt).toBe(Date.now() + 120_000);
      api.downStatus = null;
      vi.setSystemTime(Date.now() + 119_000);
      await c.autoSync();
      expect(api.attempts).toBe(1);
      vi.setSystemTime(Date.now() + 1000);
      expect(await c.autoSync()).toEqual({ synced: 1, conflicts: 0 });
      expect(api.attempts).toBe(2);
      vi.useRealTimers();
    }
  });

  it("in a 10-minute outage tries a handful of times where every tick of both timers used to", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 9, 20, 6, 0, 0) });
    const api = new KeyedServer();
    const c = await agentWith(api, [R1], { random: () => 0.5 });
    api.baselineFails = true;
    const calls = api.baselineCalls;
    // The banner's 30 s timer and the periodic one at its default 30 s, as the page sets them.
    let ticks = 0;
    const tick = () => {
      ticks += 1;
      void c.autoSync().catch(() => 0);
    };
    const timers = [setInterval(tick, 30_000), setInterval(tick, 30_000)];
    await c.runSync().catch(() => 0);
    await vi.advanceTimersByTimeAsync(600_000);
    timers.forEach(clearInterval);
    await c.settled();
    const tries = api.baselineCalls - calls;
    // Before, every tick was a try (41 with the first). At this jitter the
    // waits are 1, 2, 4, … 128 s, then half the cap, and a try goes at the
    // first tick once due: at 0, 30, 60, 90, 120, 150, 210, 300, 450 and 600 s.
    expect(ticks + 1).toBe(41);
    expect(BACKOFF_CAP_MS / 2).toBe(150_000);
    expect(tries).toBe(10);
  });
});

describe("the banner while a backoff holds", () => {
  it("adds when the next try is due to the pending line, and nothing once none is or it is past", () => {
    const view = {
      online: true,
      syncing: false,
      pendingCount: 2,
      conflictOps: [],
      stuckCount: 0,
      unreadableCount: 0,
      lastSyncedAt: null,
    };
    const at = new Date(2026, 9, 20, 14, 5, 9).getTime();
    expect(bannerLine({ ...view, retryAt: at }, at - 5000)).toEqual({
      kind: "pending",
      text: "2 条修改待同步，下次重试 14:05:09，正在自动重试中。",
    });
    for (const [retryAt, now] of [
      [null, at],
      [at, at],
    ]) {
      expect(bannerLine({ ...view, retryAt }, now!)).toMatchObject({
        text: "2 条修改待同步，正在自动重试中。",
      });
    }
  });
});

describe("the sync journal", () => {
  it("records each run with its failures, each conflict choice and each discard", async () => {
    const journal = new MemoryJournal();
    const api = new KeyedServer();
    const c = await agentWith(api, [R1, R2], { journal });
    api.versions.set(R2, "1005");
    api.failCommit(api.commits.length + 1, new HttpStatusError(400, "Bad Request", "字段过长"));
    await syncNow(c);
    await c.resolveConflict(c.view().conflictOps[0].seq, "server");
    await c.discardEntry(c.view().attentionOps![0].seq);
    await c.settled();
    const events = await c.journalEvents();
    expect(events.map((e) => e.event)).toEqual(["discard", "conflict_choice", "run"]);
    expect(events[2].detail).toMatchObject({
      committed: 0,
      conflicts: 1,
      failures: [{ id: R1, class: "refused", reason: "字段过长" }],
    });
    expect(events[1].detail).toMatchObject({ id: R2, choice: "server", outcome: "done" });
    expect(events[0].detail).toMatchObject({
      id: R1,
      status: "stuck",
      fields: { owner: `新 ${R1}` },
    });
  });

  it("keeps the newest events per agent up to the cap", async () => {
    const journal = new MemoryJournal();
    for (let i = 0; i < JOURNAL_CAP + 5; i++) await journal.append("a", "run", { i });
    await journal.append("b", "run", { i: 0 });
    const kept = await journal.list("a", 2000);
    expect(kept).toHaveLength(JOURNAL_CAP);
    expect(kept[0].detail).toEqual({ i: JOURNAL_CAP + 4 });
    expect(kept.at(-1)!.detail).toEqual({ i: 5 });
    expect(await journal.list("b", 50)).toHaveLength(1);
  });
});
