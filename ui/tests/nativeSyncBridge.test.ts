import { describe, expect, it, vi } from "vitest";
import { NativeSyncBridge, OUTBOX_FILE_NAME, resolveOutboxPath } from "../core/sync";
import { deferred } from "./syncFakes";

describe("NativeSyncBridge", () => {
  it("outside the shell calls nothing, and the replying operations yield null", async () => {
    const invoke = vi.fn();
    const bridge = new NativeSyncBridge(false, invoke);
    await bridge.init("/x/outbox.db");
    expect(await bridge.enqueue("u", { op: "upsert", id: "A" })).toBeNull();
    expect(await bridge.status("u")).toBeNull();
    expect(await bridge.getConfig()).toBeNull();
    expect(await bridge.list("u")).toBeNull();
    await bridge.ack([1]);
    await bridge.resolve(1, true);
    await bridge.setConfig({ syncEnabled: true });
    await bridge.setLogLevel("info");
    expect(invoke).not.toHaveBeenCalled();
    expect(bridge.initialized).toBe(false);
  });

  it("sends the host's argument keys", async () => {
    const invoke = vi.fn(async () => 7);
    const bridge = new NativeSyncBridge(true, invoke);
    await bridge.enqueue("u", { op: "upsert", id: "A", baseV: "1" });
    await bridge.ack([]);
    await bridge.ack([3, 4]);
    await bridge.resolve(3, false);
    await bridge.mark(3, "stuck", 10);
    await bridge.commitAck(3, null, "1002");
    await bridge.setLogLevel("debug");
    expect(invoke.mock.calls).toEqual([
      ["sync_enqueue", { userId: "u", op: { op: "upsert", id: "A", baseV: "1" } }],
      ["sync_ack", { seqs: [3, 4] }],
      ["sync_resolve", { seq: 3, local: false }],
      ["sync_mark", { seq: 3, status: "stuck", retry: 10 }],
      ["sync_commit_ack", { seq: 3, payload: null, version: "1002" }],
      ["sync_set_log_level", { level: "debug" }],
    ]);
  });

  it("opens once, and outbox commands wait for the opening", async () => {
    const opened = deferred<unknown>();
    const invoke = vi.fn((command: string) =>
      command === "sync_init" ? opened.promise : Promise.resolve({ entries: [], unreadable: 1 }),
    );
    const bridge = new NativeSyncBridge(true, invoke);
    const first = bridge.init("/d/a.db");
    void bridge.init("/d/b.db");
    const listed = bridge.list("u");
    await Promise.resolve();
    expect(invoke.mock.calls.map(([c]) => c)).toEqual(["sync_init"]);
    opened.resolve(null);
    await first;
    expect(await listed).toEqual({ entries: [], unreadable: 1 });
    await bridge.init("/d/c.db");
    expect(invoke.mock.calls).toEqual([
      ["sync_init", { dbPath: "/d/a.db" }],
      ["sync_list", { userId: "u" }],
    ]);
    expect(bridge.initialized).toBe(true);
  });

  it("may open again after a failed attempt", async () => {
    const invoke = vi
      .fn()
      .mockRejectedValueOnce("本地存储错误: unable to open database file")
      .mockResolvedValueOnce(null);
    const bridge = new NativeSyncBridge(true, invoke);
    await expect(bridge.init("/missing/a.db")).rejects.toMatch(/^本地存储错误: /);
    expect(bridge.initialized).toBe(false);
    await bridge.init("/d/a.db");
    expect(bridge.initialized).toBe(true);
  });
});

describe("resolveOutboxPath", () => {
  it.each([
    ["/home/a/.local/share/app.id/", `/home/a/.local/share/app.id/${OUTBOX_FILE_NAME}`],
    ["relative/dir", null],
    ["", null],
    ["/home/a/../../etc", null],
    [42, null],
  ])("query answer %j gives %j", async (answer, want) => {
    const invoke = vi.fn(async () => answer);
    expect(await resolveOutboxPath(invoke)).toBe(want);
  });

  it("a refused query gives no path", async () => {
    const invoke = vi.fn(async () => {
      throw new Error("Command plugin:path|resolve_directory not found");
    });
    expect(await resolveOutboxPath(invoke)).toBeNull();
  });
});

describe("the browser preview's page coordinator", () => {
  it.each<[string, boolean]>([
    ["", true],
    ["?samples=none", false],
    ["?lang=zh&samples=none", false],
    ["?samples=all", true],
  ])("at the address %j starts from the samples: %s", async (search, samples) => {
    const before = window.location.href;
    window.history.replaceState(null, "", `/${search}`);
    try {
      vi.resetModules();
      const { syncCoordinator, SAMPLE_LEDGER_ROWS } = await import("../core/sync");
      expect(syncCoordinator.mergedRows().length).toBe(samples ? SAMPLE_LEDGER_ROWS.length : 0);
    } finally {
      window.history.replaceState(null, "", before);
      vi.resetModules();
    }
  });
});
