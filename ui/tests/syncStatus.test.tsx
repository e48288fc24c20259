import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QueuedOp, SyncView } from "../core/records";
import { NOT_SENT_TEXT } from "../core/status/ConflictDialog";
import { badgeLine, bannerLine } from "../core/status/statusLines";
import { SAMPLE_QUEUED_OPS } from "../core/sync";
import { entry, freshPage, installFakeShell, rowWith } from "./syncFakes";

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
    unreadableCount: 0,
    lastSyncedAt: null,
    ...parts,
  };
}

let page: Awaited<ReturnType<typeof freshPage>>;

/**
 * A new page with agent-1 logged in: with the samples, or inside a shell
 * whose outbox holds `entries`.
 */
async function openPage(entries?: Parameters<typeof installFakeShell>[0]) {
  if (entries) installFakeShell(entries);
  page = await freshPage();
  page.api.SessionStore.set("token", "agent-1");
  page.syncCoordinator.setOnline(true);
  await page.syncCoordinator.startSession("agent-1");
  return page;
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
      "有 1 条修改需要处理：可修改后重试，或丢弃这条修改。",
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
      view({
        stuckCount: 2,
        attentionOps: [
          { ...op(3, "stuck"), reason: "字段「note」过长（不超过 4000 字节）" },
          { ...op(4, "stuck"), reason: "字段「note」过长（不超过 4000 字节）" },
        ],
      }),
      "有 2 条修改需要处理：服务器拒绝了此修改：字段「note」过长（不超过 4000 字节）。可修改后重试，或丢弃这条修改。",
      "destructive",
      "2 条需要处理",
    ],
    [
      view({ pendingCount: 1, outboxUnread: true }),
      "本机暂存库未能读取，暂存的修改暂无法显示和同步，请稍后重试或联系管理员。",
      "destructive",
      "暂存库未能读取",
    ],
    [view({ pendingCount: 2 }), "2 条修改待同步，正在自动重试中。", "warning", "同步中 · 2"],
    [
      view({ pendingCount: 2, lastSyncedAt: AT_1405, syncing: true }),
      "2 条修改待同步（上次同步 14:05），正在自动重试中。",
      "warning",
      "同步中 · 2",
    ],
    [
      view({ unreadableCount: 2, pendingCount: 1 }),
      "有 2 条暂存在本机的修改无法读取，请联系管理员处理。",
      "destructive",
      "2 条无法读取",
    ],
    [
      view({ unreadableCount: 1 }),
      "有 1 条暂存在本机的修改无法读取，请联系管理员处理。",
      "destructive",
      "1 条无法读取",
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
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function renderSurfaces() {
    const [{ SyncBanner }, { SyncStatusBadge }] = await Promise.all([
      import("../core/status/SyncBanner"),
      import("../core/status/SyncStatusBadge"),
    ]);
    const { ToastCenter } = page.kit;
    return render(
      <ToastCenter>
        <SyncStatusBadge />
        <SyncBanner />
      </ToastCenter>,
    );
  }

  it("with the samples shows the stuck alert with 处理冲突 and settles the sample conflict", async () => {
    const user = userEvent.setup();
    await openPage();
    const patch = vi.spyOn(page.apiClient, "updateLedgerRowField").mockResolvedValue({});
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [{ id: "01JLEDGER0002", version: "1009" }],
    });
    await renderSurfaces();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveClass("banner", "banner-tone-alert");
    expect(banner).toHaveTextContent("有 1 条修改需要处理");
    expect(screen.getByText("1 条冲突待处理")).toHaveClass("badge-tone-danger");

    await user.click(within(banner).getByRole("button", { name: "处理冲突" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("数据冲突确认")).toBeInTheDocument();
    const cards = dialog.querySelectorAll(".card");
    // The conflict, then the sample set aside for the agent, which can only be discarded.
    expect(cards).toHaveLength(2);
    expect(within(cards[1] as HTMLElement).getByRole("button")).toHaveTextContent("丢弃修改");
    expect(cards[0]).toHaveTextContent("苏州吴中实验小学");
    expect(cards[0].querySelector(".cell-secondary")?.textContent).toMatch(
      /^本地修改于 \d\d\/\d\d \d\d:\d\d · ¥3,000$/,
    );
    await user.click(within(cards[0] as HTMLElement).getByRole("button", { name: "以本地为准" }));
    await screen.findByText("已保留本地修改并覆盖服务器");
    // The sample is the agent's own edit of one field: that field is written.
    expect(patch).toHaveBeenCalledWith(
      "01JLEDGER0002",
      "owner",
      SAMPLE_QUEUED_OPS[1].payload?.owner,
    );
    // The last conflict settled: the button names what is left.
    expect(screen.queryByRole("button", { name: "处理冲突" })).toBeNull();
    expect(screen.getByRole("button", { name: "查看修改" })).toBeInTheDocument();
    expect(screen.getByText("1 条需要处理")).toBeInTheDocument();
  });

  it("inside the shell shows the agent's outbox, without samples, and settles both ways", async () => {
    const user = userEvent.setup();
    const calls = installFakeShell({
      entries: [
        entry(7, "01JLEDGER0002", { status: "conflict" }),
        entry(8, "01JLEDGER0001", { status: "conflict" }),
        entry(9, "01JLEDGER0003"),
      ],
      unreadable: 0,
    });
    await openPage();
    const upsert = vi.spyOn(page.apiClient, "upsertLedgerRows").mockResolvedValue({
      rows: [{ id: "01JLEDGER0002", version: "2001" }],
    });
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [{ id: "01JLEDGER0002", version: "1009" }],
    });
    await renderSurfaces();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("有 2 条数据在本地与服务器同时被修改");
    expect(screen.getByText("2 条冲突待处理")).toBeInTheDocument();
    await user.click(within(banner).getByRole("button", { name: "处理冲突" }));
    const cards = () => screen.getByRole("dialog").querySelectorAll(".card");
    await user.click(within(cards()[0] as HTMLElement).getByRole("button", { name: "以本地为准" }));
    await screen.findByText("已保留本地修改并覆盖服务器");
    expect(upsert).toHaveBeenCalledTimes(1);
    expect(cards()).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "以服务器为准" }));
    await screen.findByText("已采用服务器数据，本地修改已丢弃");
    const journal = calls.filter(([c]) => c === "sync_log_append").map(([, a]) => a?.detail);
    expect(journal).toMatchObject([
      { seq: 7, choice: "local", outcome: "done" },
      { seq: 8, choice: "server", outcome: "done" },
    ]);
    const outbox = ([c]: [string, unknown]) => c.startsWith("sync_") && !c.startsWith("sync_log");
    expect(calls.filter((call) => outbox(call) && call[0] !== "sync_init")).toEqual([
      ["sync_list", { userId: "agent-1" }],
      ["sync_mark_sent", { seq: 7 }],
      ["sync_commit_ack", { seq: 7, payload: entry(7, "01JLEDGER0002").payload, version: "2001" }],
      ["sync_resolve", { seq: 8, local: false, shown: entry(8, "01JLEDGER0001").payload }],
    ]);
    expect(document.querySelector(".banner")).toHaveTextContent("1 条修改待同步");
    expect(screen.getByRole("button", { name: "立即同步" })).toBeEnabled();
  });

  it("a deleted row's conflict offers only discarding; another shows the server's value beside the agent's", async () => {
    const user = userEvent.setup();
    const calls = installFakeShell({
      entries: [
        entry(7, "01JLEDGER0001", { fields: { note: "本地备注" } }),
        entry(8, "01JLEDGER0002", { fields: { owner: "本地甲方" } }),
      ],
      unreadable: 0,
    });
    await openPage();
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [{ id: "01JLEDGER0002", version: "1009" }],
    });
    await page.syncCoordinator.runSync();
    page.syncCoordinator.rememberServerRows([
      { ...rowWith("01JLEDGER0002"), owner: "服务器甲方", version: "1009" },
    ]);
    await renderSurfaces();
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    const cards = () => [...screen.getByRole("dialog").querySelectorAll<HTMLElement>(".card")];
    const buttons = (card: HTMLElement) =>
      within(card)
        .getAllByRole("button")
        .map((b) => b.textContent);
    const [gone, moved] = cards();
    expect(gone).toHaveTextContent("此业务已在服务器上删除");
    expect(gone).toHaveTextContent("备注：本地备注");
    expect(buttons(gone)).toEqual(["丢弃修改"]);
    expect(moved).toHaveTextContent("甲方联系人：本地甲方（服务器：服务器甲方）");
    expect(buttons(moved)).toEqual(["以服务器为准", "以本地为准"]);
    await user.click(within(gone).getByRole("button", { name: "丢弃修改" }));
    await screen.findByText("本地修改已丢弃");
    expect(calls.some(([c, a]) => c === "sync_resolve" && a?.seq === 7)).toBe(true);
    expect(cards()).toHaveLength(1);
  });

  it("says so when keeping the local copy could not reach the server", async () => {
    const user = userEvent.setup();
    installFakeShell({
      entries: [entry(7, "01JLEDGER0002", { status: "conflict" })],
      unreadable: 0,
    });
    await openPage();
    vi.spyOn(page.apiClient, "upsertLedgerRows").mockRejectedValue(
      new TypeError("Failed to fetch"),
    );
    await renderSurfaces();
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    await user.click(screen.getByRole("button", { name: "以本地为准" }));
    await screen.findByText(NOT_SENT_TEXT);
    expect(screen.queryByText("已保留本地修改并覆盖服务器")).toBeNull();
    expect(page.syncCoordinator.view()).toMatchObject({ pendingCount: 1, conflictOps: [] });
  });

  it("counts entries the outbox could not read as needing attention", async () => {
    installFakeShell({ entries: [entry(9, "01JLEDGER0003")], unreadable: 1 });
    await openPage();
    await renderSurfaces();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "有 1 条暂存在本机的修改无法读取，请联系管理员处理。",
    );
  });

  it("shows the conflict line when nothing is stuck, and keeps the dialog open flag", async () => {
    const user = userEvent.setup();
    installFakeShell({
      entries: [entry(1, "R1"), entry(2, "R2", { status: "conflict" })],
      unreadable: 0,
    });
    await openPage();
    await renderSurfaces();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("有 1 条数据在本地与服务器同时被修改，需要您确认保留哪一份。");
    expect(banner.querySelector("strong")).toHaveTextContent("1");
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    await user.click(screen.getByRole("button", { name: "稍后处理" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("auto-syncs every 30 s while changes are pending and toasts the result", async () => {
    installFakeShell({ entries: [entry(1, "R1"), entry(2, "R2")], unreadable: 0 });
    await openPage();
    vi.useFakeTimers();
    const baseline = vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [
        { id: "R1", version: "1001" },
        { id: "R2", version: "1001" },
      ],
    });
    vi.spyOn(page.apiClient, "syncCommit").mockImplementation(async ({ ops }) => ({
      applied: ops.map((o) => ({ seq: o.seq, id: o.id, version: "1002" })),
    }));
    await renderSurfaces();
    expect(screen.getByRole("status")).toHaveClass("banner-tone-pending");
    expect(screen.getByRole("status")).toHaveTextContent("2 条修改待同步，正在自动重试中。");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_000);
    });
    expect(baseline).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    await act(async () => {
      await vi.waitFor(() => expect(screen.getByText("已同步 2 条修改")).toBeInTheDocument());
    });
    expect(screen.getByText("已同步")).toHaveClass("badge-tone-success");
  });

  it("the manual button reads 同步中… while a run is under way; a failed baseline shows nothing", async () => {
    const user = userEvent.setup();
    installFakeShell({ entries: [entry(1, "R1")], unreadable: 0 });
    await openPage();
    let fail!: (err: unknown) => void;
    vi.spyOn(page.apiClient, "syncBaseline").mockImplementation(
      () => new Promise((_, reject) => (fail = reject)),
    );
    await renderSurfaces();
    await user.click(screen.getByRole("button", { name: "立即同步" }));
    const busy = screen.getByRole("button", { name: "同步中…" });
    expect(busy).toBeDisabled();
    expect(screen.getByRole("status").querySelector(".banner-spin")).not.toBeNull();
    await act(async () => fail(new Error("Failed to fetch")));
    await waitFor(() => expect(screen.getByRole("button", { name: "立即同步" })).toBeEnabled());
    expect(document.querySelectorAll(".toast-item")).toHaveLength(0);
  });
});

describe("the banner keeps the keyboard focus", () => {
  async function renderDesk() {
    const { SyncBanner } = await import("../core/status/SyncBanner");
    const { ToastCenter } = page.kit;
    return render(
      <ToastCenter>
        <main>
          <h1>业务汇总台账</h1>
          <SyncBanner />
        </main>
      </ToastCenter>,
    );
  }

  it.each([
    ["a conflict: on 处理冲突", [{ id: "R1", version: "2002" }], "处理冲突"],
    ["nothing left: on the main heading", [{ id: "R1", version: "1001" }], "业务汇总台账"],
  ])("when 立即同步 goes because the run found %s", async (_name, rows, focused) => {
    const user = userEvent.setup();
    installFakeShell({ entries: [entry(1, "R1")], unreadable: 0 });
    await openPage();
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({ rows });
    // The server names the entry it applied: only then has it left the queue.
    vi.spyOn(page.apiClient, "syncCommit").mockResolvedValue({
      applied: [{ seq: 1, id: "R1", version: "1002" }],
    });
    await renderDesk();
    const sync = screen.getByRole("button", { name: "立即同步" });
    sync.focus();
    await user.keyboard(" ");
    await waitFor(() => expect(screen.queryByRole("button", { name: "立即同步" })).toBeNull());
    await waitFor(() => expect(screen.queryByRole("button", { name: "同步中…" })).toBeNull());
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement?.textContent).toBe(focused);
  });
});

describe("the conflict dialog among other panels", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  async function renderWithSheet() {
    const [{ SyncBanner }] = await Promise.all([import("../core/status/SyncBanner")]);
    const { ToastCenter, Sheet } = page.kit;
    function Desk() {
      const [open, setOpen] = useState(false);
      return (
        <main>
          <h1>业务汇总台账</h1>
          <button onClick={() => setOpen(true)}>打开面板</button>
          <SyncBanner />
          <Sheet open={open} onOpenChange={setOpen} aria-labelledby="panel-title">
            <h2 id="panel-title">面板</h2>
            <input aria-label="备注" />
          </Sheet>
        </main>
      );
    }
    return render(
      <ToastCenter>
        <Desk />
      </ToastCenter>,
    );
  }

  const twoConflicts = {
    entries: [
      entry(7, "01JLEDGER0002", { status: "conflict", fields: { owner: "王五", note: "已联系" } }),
      entry(8, "01JLEDGER0001", { status: "conflict", sent: true }),
    ],
    unreadable: 0,
  };

  it("waits while a panel is open, then opens; one Escape closes one of them", async () => {
    const user = userEvent.setup();
    await openPage(twoConflicts);
    await renderWithSheet();
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    expect(await screen.findByRole("dialog")).toHaveTextContent("数据冲突确认");
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    // The dialog's flag is set again while the panel is open: it stays away.
    await user.click(screen.getByRole("button", { name: "打开面板" }));
    expect(screen.getByRole("dialog", { name: "面板" })).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: "处理冲突" }).click());
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByLabelText("备注")).toHaveFocus();
    await user.keyboard("{Escape}");
    // The panel went; now the conflicts are shown.
    expect(await screen.findByRole("dialog", { name: "数据冲突确认" })).toBeInTheDocument();
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
  });

  it("names the agent's changed fields and the company on each card; focus moves on after a choice", async () => {
    const user = userEvent.setup();
    await openPage(twoConflicts);
    await renderWithSheet();
    await user.click(screen.getByRole("button", { name: "处理冲突" }));
    const dialog = await screen.findByRole("dialog");
    const cards = () => [...dialog.querySelectorAll<HTMLElement>(".conflict-card")];
    expect(cards()[0]).toHaveTextContent("甲方联系人：王五；备注：已联系");
    expect(cards()[1]).toHaveTextContent("此修改可能已保存到服务器");
    const [server, local] = within(cards()[0]).getAllByRole("button");
    for (const button of [server, local]) {
      expect(button).toHaveAccessibleDescription(
        cards()[0].querySelector(".cell-primary")!.textContent!,
      );
    }
    await user.click(server);
    await screen.findByText("已采用服务器数据，本地修改已丢弃");
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(within(cards()[0]).getAllByRole("button")[0]).toHaveFocus();
    // An edit that may already be on the server is not said to be thrown away.
    await user.click(within(cards()[0]).getByRole("button", { name: "以服务器为准" }));
    await screen.findByText("已采用服务器数据");
    // The dialog went with the banner's line: focus is on the page's heading.
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("heading", { name: "业务汇总台账" })).toHaveFocus();
  });
});
