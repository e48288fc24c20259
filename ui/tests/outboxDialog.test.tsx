import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { freshPage } from "./syncFakes";

// Whole surfaces with user events: slow on a busy machine, not stuck.
vi.setConfig({ testTimeout: 30_000 });

/** A browser-preview page with agent-1 logged in: the samples' pending, conflicting and refused edits. */
async function openSurfaces() {
  const page = await freshPage();
  page.api.SessionStore.set("token", "agent-1");
  page.syncCoordinator.setOnline(true);
  await page.syncCoordinator.startSession("agent-1");
  const [{ SyncBanner }, { SyncStatusBadge }, { OutboxDialogHost }, sync] = await Promise.all([
    import("../core/status/SyncBanner"),
    import("../core/status/SyncStatusBadge"),
    import("../core/status/OutboxDialog"),
    import("../core/sync"),
  ]);
  const { ToastCenter } = page.kit;
  render(
    <ToastCenter>
      <SyncStatusBadge />
      <SyncBanner />
      <OutboxDialogHost />
    </ToastCenter>,
  );
  return { ...page, sync };
}

const card = (name: RegExp) => screen.getByRole("listitem", { name });

describe("the outbox dialog", () => {
  it("lists each entry with its fields, status and last try, and the journal; opens from badge and banner, and gives focus back", async () => {
    const user = userEvent.setup();
    const page = await openSurfaces();
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [
        { id: "01JLEDGER0002", version: "1009" },
        { id: "01JLEDGER0003", version: "1003" },
        { id: "01JLEDGER0004", version: "1004" },
      ],
    });
    vi.spyOn(page.apiClient, "syncCommit").mockRejectedValue(
      new TypeError("Couldn't connect to server"),
    );
    await page.syncCoordinator.runSync();
    await page.syncCoordinator.settled();

    const badge = screen.getByRole("button", { name: /查看待同步的修改/ });
    await user.click(badge);
    const dialog = await screen.findByRole("dialog", { name: "待同步的修改" });
    const list = within(dialog).getByRole("list", { name: "待同步的修改" });
    const items = within(list).getAllByRole("listitem");
    expect(items).toHaveLength(3);
    const pending = card(/无锡鸿泰商业管理有限公司 · 202610-003/);
    expect(pending).toHaveTextContent("待同步");
    expect(pending).toHaveTextContent("备注：商场营业时间内不可停梯");
    expect(pending).toHaveTextContent(/最近尝试 \d\d:\d\d:\d\d · 服务器不可达：服务器暂不可达/);
    expect(within(pending).queryByRole("button", { name: "重试" })).toBeNull();
    expect(card(/苏州吴中实验小学/)).toHaveTextContent("冲突");
    const refused = card(/常州天宁区第一人民医院/);
    expect(refused).toHaveTextContent("需要处理");
    expect(refused).toHaveTextContent("本次打开后尚未尝试提交");
    expect(within(refused).getByRole("button", { name: "重试" })).toBeEnabled();
    await waitFor(() =>
      expect(within(dialog).getByRole("region", { name: "同步记录" })).toHaveTextContent(
        "同步：提交 0 条，冲突 1 条，失败 1 条（服务器不可达：服务器暂不可达）",
      ),
    );
    expect(dialog).toContainElement(document.activeElement as HTMLElement);

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(badge).toHaveFocus();
    const banner = document.querySelector(".banner") as HTMLElement;
    await user.click(within(banner).getByRole("button", { name: "待同步的修改" }));
    expect(await screen.findByRole("dialog", { name: "待同步的修改" })).toBeInTheDocument();
  });

  it("放弃 asks first and shows what goes; 重试 sends a refused entry again; 打开 closes and asks for the row", async () => {
    const user = userEvent.setup();
    const page = await openSurfaces();
    vi.spyOn(page.apiClient, "syncBaseline").mockResolvedValue({
      rows: [{ id: "01JLEDGER0004", version: "1004" }],
    });
    const commit = vi.spyOn(page.apiClient, "syncCommit").mockImplementation(async (request) => ({
      applied: request.ops.map((op) => ({ seq: op.seq, id: op.id, version: "1005" })),
    }));
    await user.click(screen.getByRole("button", { name: /查看待同步的修改/ }));
    await screen.findByRole("dialog", { name: "待同步的修改" });

    const pending = () => card(/无锡鸿泰商业管理有限公司/);
    await user.click(within(pending()).getByRole("button", { name: "放弃" }));
    const ask = within(pending()).getByRole("group", { name: "确认放弃" });
    expect(ask).toHaveTextContent(
      "放弃后将丢弃：维保电话（同时写入电话数组）：13912345678、0510-82345699；备注：",
    );
    expect(within(ask).getByRole("button", { name: "取消" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(within(pending()).queryByRole("group")).toBeNull();
    expect(page.syncCoordinator.view().pendingCount).toBe(1);
    await user.click(within(pending()).getByRole("button", { name: "放弃" }));
    await user.click(within(pending()).getByRole("button", { name: "确认放弃" }));
    await screen.findByText("本地修改已丢弃");
    expect(screen.queryByRole("listitem", { name: /无锡鸿泰商业管理有限公司/ })).toBeNull();
    expect(page.syncCoordinator.rowStatus("01JLEDGER0003")).toBe("synced");

    await user.click(within(card(/常州天宁区第一人民医院/)).getByRole("button", { name: "重试" }));
    await waitFor(() =>
      expect(screen.queryByRole("listitem", { name: /常州天宁区第一人民医院/ })).toBeNull(),
    );
    expect(commit).toHaveBeenCalledTimes(1);
    expect(commit.mock.calls[0][1]).toMatch(/^[0-9a-f]{32}:\d+\.[0-9a-f]{16}$/);
    await waitFor(() =>
      expect(screen.getByRole("region", { name: "同步记录" })).toHaveTextContent(
        /同步：提交 1 条.*重试 · 01JLEDGER0004.*放弃修改 · 01JLEDGER0003/s,
      ),
    );

    const asked: string[] = [];
    window.addEventListener(page.sync.OPEN_ROW_EVENT, (e) =>
      asked.push((e as CustomEvent<string>).detail),
    );
    await user.click(within(card(/苏州吴中实验小学/)).getByRole("button", { name: "打开" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(asked).toEqual(["01JLEDGER0002"]);
    expect(page.sync.takeOpenRow((id) => id === "01JLEDGER0002")).toBe("01JLEDGER0002");
    expect(page.sync.takeOpenRow(() => true)).toBeNull();
  });
});
