import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiClient, SessionStore } from "../core/api";
import type { QueuedOp, SyncView } from "../core/records";
import { NOT_SENT_TEXT } from "../core/status/ConflictDialog";
import { SyncBanner } from "../core/status/SyncBanner";
import { SyncStatusBadge } from "../core/status/SyncStatusBadge";
import { badgeLine, bannerLine } from "../core/status/statusLines";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS, syncCoordinator } from "../core/sync";
import { ToastCenter } from "../kit";

// Whole screens with user events: slow on a busy machine, not stuck.
vi.setConfig({ testTimeout: 30_000 });

const op = (seq: number, status: QueuedOp["status"]): QueuedOp => ({
  seq,
  op: "upsert",
  id: `R${seq}`,
  localTs: 0,
  retry: 0,
  status,
});

function view(parts: Partial<SyncView>): SyncView {
  return {
    online: true,
    syncing: false,
    pendingCount: 0,
    conflictOps: [],
    stuckCount: 0,
    lastSyncedAt: null,
    ...parts,
  };
}

function resetCoordinator(queue: QueuedOp[] = SAMPLE_QUEUED_OPS.map((q) => structuredClone(q))) {
  syncCoordinator.queue = queue;
  syncCoordinator.mirror = SAMPLE_LEDGER_ROWS.map((r) => structuredClone(r));
  syncCoordinator.lastSyncedAt = null;
  syncCoordinator.syncing = false;
  syncCoordinator.onlineFlag = true;
}

// 14:05 local time, whatever the machine's zone.
const AT_1405 = new Date(2026, 9, 20, 14, 5).toISOString();

describe("status lines", () => {
  const conflict = [op(2, "conflict")];
  it.each([
    [
      view({ online: false, pendingCount: 3, conflictOps: conflict, stuckCount: 1 }),
      "当前网络不可用，您的修改已安全暂存在本机（3 条待同步）。网络恢复后将自动同步。",
      "warning",
      "离线 · 3 条待同步",
    ],
    [
      view({ pendingCount: 1, conflictOps: conflict, stuckCount: 1 }),
      "有 1 条修改超过 24 小时未同步成功，请检查网络或联系管理员处理。",
      "destructive",
      "1 条冲突待处理",
    ],
    [
      view({ pendingCount: 4, conflictOps: conflict }),
      "conflict:1",
      "destructive",
      "1 条冲突待处理",
    ],
    [
      view({ stuckCount: 2 }),
      "有 2 条修改超过 24 小时未同步成功，请检查网络或联系管理员处理。",
      "destructive",
      "2 条卡死",
    ],
    [view({ pendingCount: 2 }), "2 条修改待同步，正在自动重试中。", "warning", "同步中 · 2"],
    [
      view({ pendingCount: 2, lastSyncedAt: AT_1405, syncing: true }),
      "2 条修改待同步（上次同步 14:05），正在自动重试中。",
      "warning",
      "同步中 · 2",
    ],
    [view({}), "none", "success", "已同步"],
  ])("%#: banner and badge", (v, bannerText, variant, badgeText) => {
    const line = bannerLine(v);
    const shown =
      line.kind === "none"
        ? "none"
        : line.kind === "conflict"
          ? `conflict:${line.conflicts}`
          : line.text;
    expect(shown).toBe(bannerText);
    expect(badgeLine(v)).toEqual({ variant, text: badgeText });
  });

  it("the stuck alert carries the conflict count so conflicts stay reachable", () => {
    expect(bannerLine(view({ stuckCount: 1, conflictOps: [op(2, "conflict")] }))).toMatchObject({
      kind: "stuck",
      conflicts: 1,
    });
  });
});

describe("SyncBanner, ConflictDialog and SyncStatusBadge", () => {
  beforeEach(() => {
    resetCoordinator();
    SessionStore.set("token", "agent-1");
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function renderSurfaces() {
    return render(
      <ToastCenter>
        <SyncStatusBadge />
        <SyncBanner />
      </ToastCenter>,
    );
  }

  it("with the samples shows the stuck alert with 处理冲突, and settles the conflict both ways", async () => {
    const user = userEvent.setup();
    const upsert = vi.spyOn(apiClient, "upsertLedgerRows").mockResolvedValue({});
    syncCoordinator.queue.push({
      ...structuredClone(SAMPLE_QUEUED_OPS[1]),
      seq: 7,
      id: "01JLEDGER0001",
    });
    renderSurfaces();
    // Only an alert line is announced as one.
    const banner = screen.getByRole("alert");
    expect(banner).toHaveClass("banner", "banner-tone-alert");
    expect(banner).toHaveTextContent("有 1 条修改超过 24 小时未同步成功");
    expect(screen.getByText("2 条冲突待处理")).toHaveClass("badge-tone-danger");

    await user.click(within(banner).getByRole("button", { name: "处理冲突" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("数据冲突确认")).toBeInTheDocument();
    const cards = dialog.querySelectorAll(".card");
    expect(cards).toHaveLength(2);
    expect(cards[0]).toHaveTextContent("苏州吴中实验小学");
    expect(cards[0].querySelector(".cell-secondary")?.textContent).toMatch(
      /^本地修改于 \d\d\/\d\d \d\d:\d\d · ¥3,000$/,
    );

    await user.click(within(cards[0] as HTMLElement).getByRole("button", { name: "以本地为准" }));
    await screen.findByText("已保留本地修改并覆盖服务器");
    expect(upsert).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog").querySelectorAll(".card")).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "以服务器为准" }));
    await screen.findByText("已采用服务器数据，本地修改已丢弃");
    expect(upsert).toHaveBeenCalledTimes(1);
    // The last conflict settled: the button and the dialog go with it.
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByRole("button", { name: "处理冲突" })).toBeNull();
    expect(screen.getByText("1 条卡死")).toBeInTheDocument();
  });

  it("says so when keeping the local copy could not reach the server", async () => {
    const user = userEvent.setup();
    vi.spyOn(apiClient, "upsertLedgerRows").mockRejectedValue(new TypeError("Failed to fetch"));
    renderSurfaces();
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    await user.click(screen.getByRole("button", { name: "以本地为准" }));
    await screen.findByText(NOT_SENT_TEXT);
    expect(screen.queryByText("已保留本地修改并覆盖服务器")).toBeNull();
    expect(syncCoordinator.queue.find((q) => q.seq === 2)?.status).toBe("pending");
  });

  it("shows the conflict line when nothing is stuck, and keeps the dialog open flag", async () => {
    const user = userEvent.setup();
    resetCoordinator([op(1, "pending"), op(2, "conflict")]);
    renderSurfaces();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("有 1 条数据在本地与服务器同时被修改，需要您确认保留哪一份。");
    expect(banner.querySelector("strong")).toHaveTextContent("1");
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    await user.click(screen.getByRole("button", { name: "稍后处理" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("auto-syncs every 30 s while changes are pending and toasts the result", async () => {
    vi.useFakeTimers();
    const baseline = vi.spyOn(apiClient, "syncBaseline").mockResolvedValue({ rows: [] });
    vi.spyOn(apiClient, "syncCommit").mockResolvedValue({});
    resetCoordinator([op(1, "pending"), op(2, "pending")]);
    renderSurfaces();
    expect(screen.getByRole("status")).toHaveClass("banner-tone-pending");
    expect(screen.getByRole("status")).toHaveTextContent("2 条修改待同步，正在自动重试中。");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_000);
    });
    expect(baseline).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(baseline).toHaveBeenCalledTimes(1);
    expect(screen.getByText("已同步 2 条修改")).toBeInTheDocument();
    expect(screen.getByText("已同步")).toHaveClass("badge-tone-success");
  });

  it("the manual button reads 同步中… while a run is under way; a failed baseline shows nothing", async () => {
    const user = userEvent.setup();
    resetCoordinator([op(1, "pending")]);
    let fail!: (err: unknown) => void;
    vi.spyOn(apiClient, "syncBaseline").mockImplementation(
      () => new Promise((_, reject) => (fail = reject)),
    );
    renderSurfaces();
    await user.click(screen.getByRole("button", { name: "立即同步" }));
    const busy = screen.getByRole("button", { name: "同步中…" });
    expect(busy).toBeDisabled();
    expect(screen.getByRole("status").querySelector(".banner-spin")).not.toBeNull();
    await act(async () => fail(new Error("Failed to fetch")));
    await waitFor(() => expect(screen.getByRole("button", { name: "立即同步" })).toBeEnabled());
    expect(document.querySelectorAll(".toast-item")).toHaveLength(0);
  });

  it("brings the logged-in agent's queued edits back from the native outbox", () => {
    const restore = vi.spyOn(syncCoordinator, "restoreFromNative").mockResolvedValue();
    renderSurfaces();
    expect(restore).toHaveBeenCalledWith("agent-1");
  });
});
