import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { apiClient } from "../core/api";
import type { LedgerRow, LedgerRowsReply } from "../core/records";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS, syncCoordinator } from "../core/sync";
import { ToastCenter } from "../kit";
import LedgerPage from "../screens/ledger/LedgerPage";
import { rowsInView } from "../screens/ledger/ledgerView";
import { deferred } from "./syncFakes";

// Whole screens with user events: slow on a busy machine, not stuck.
vi.setConfig({ testTimeout: 30_000 });

const [S1, S2, S3, S4] = SAMPLE_LEDGER_ROWS;

function row(id: string, changes: Partial<LedgerRow> = {}): LedgerRow {
  return { ...structuredClone(S1), id, ...changes };
}

/** The server's ledger in pages of two, keyed by an opaque cursor. */
function serveLedger(all: LedgerRow[]) {
  return vi.spyOn(apiClient, "listLedgerRows").mockImplementation(async (options = {}) => {
    const start = options.cursor ? Number(options.cursor.slice(1)) : 0;
    const size = options.pageSize ?? 50;
    const rows = all.slice(start, start + size);
    const next = start + size < all.length ? `c${start + size}` : undefined;
    return { rows, meta: next ? { nextCursor: next } : {} } satisfies LedgerRowsReply;
  });
}

function renderLedger() {
  render(
    <ToastCenter>
      <LedgerPage />
    </ToastCenter>,
  );
  return userEvent.setup();
}

const bodyRows = () => screen.getAllByRole("row").slice(1) as HTMLTableRowElement[];
const summary = () =>
  [...document.querySelectorAll(".summary-card")].map((c) => c.lastElementChild?.textContent);

beforeEach(() => {
  syncCoordinator.queue = SAMPLE_QUEUED_OPS.map((op) => structuredClone(op));
  syncCoordinator.mirror = SAMPLE_LEDGER_ROWS.map((r) => structuredClone(r));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("LedgerPage", () => {
  it("loads two rows at a time, pages on with the cursor and refreshes to the first page", async () => {
    const list = serveLedger([
      S1,
      S2,
      S3,
      row("01JLEDGER0009", { bizNo: null, inspectionAgency: null }),
    ]);
    const user = renderLedger();
    expect(screen.getByText("加载中…")).toHaveAttribute("colspan", "13");
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    expect(list).toHaveBeenLastCalledWith({ pageSize: 2 });
    expect(summary()).toEqual(["2", "13", "¥29,000.00", expect.stringMatching(/^Velmo http/)]);

    await user.click(screen.getByRole("button", { name: "加载更多（keyset 游标）" }));
    await waitFor(() => expect(bodyRows()).toHaveLength(4));
    expect(list).toHaveBeenLastCalledWith({ cursor: "c2", pageSize: 2 });
    expect(screen.queryByRole("button", { name: /加载更多/ })).toBeNull();
    const last = bodyRows()[3];
    expect(last.cells[0]).toHaveTextContent("新行");
    expect(last.cells[11]).toHaveTextContent("未指派");

    await user.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    expect(screen.getByRole("button", { name: "加载更多（keyset 游标）" })).toBeEnabled();
  });

  it("shows the 13 columns of a row and its sync badge", async () => {
    serveLedger([S2, S3, S4]);
    renderLedger();
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toHaveLength(13);
    const cells = [...bodyRows()[0].cells].map((c) => c.textContent);
    expect(cells).toEqual([
      "202610-002",
      "苏州吴中实验小学",
      "2026-10-08",
      "2026-10",
      "1 / 1 / 2",
      "¥1,950.00",
      "¥3,000.00",
      "¥3,250.00",
      "陈静0512-65238871",
      "苏州迅捷电梯服务有限公司顾晓东 · 13962178854",
      "周敏",
      "未指派",
      "冲突",
    ]);
    expect(within(bodyRows()[1]).getByText("待同步")).toHaveClass("badge-tone-warning");
  });

  it("a failed first load falls back to the coordinator's merged rows, without paging", async () => {
    vi.spyOn(apiClient, "listLedgerRows").mockRejectedValue(new Error("HTTP 501"));
    syncCoordinator.queue.push({
      seq: 120,
      op: "delete",
      id: S1.id,
      localTs: 0,
      retry: 0,
      status: "pending",
    });
    renderLedger();
    await screen.findByText("台账加载失败（Velmo 未起/数据路由 501），展示本地合并缓存");
    expect(bodyRows().map((r) => r.cells[0].textContent)).toEqual([
      "202610-002",
      "202610-003",
      "202609-017",
    ]);
    expect(bodyRows()[2].cells[12]).toHaveTextContent("卡死");
    expect(screen.queryByRole("button", { name: /加载更多/ })).toBeNull();
    // Edits that arrive later (restored from the outbox) show without a reload.
    act(() => {
      syncCoordinator.queue.push({
        seq: 121,
        op: "upsert",
        id: S2.id,
        payload: { ...S2, owner: "恢复的修改" },
        localTs: 0,
        retry: 0,
        status: "pending",
      });
      syncCoordinator.emit();
    });
    expect(bodyRows()[0].cells[8]).toHaveTextContent("恢复的修改");
  });

  it("a failed next page keeps what is shown", async () => {
    const list = serveLedger([S1, S2, S3]);
    const user = renderLedger();
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    list.mockRejectedValueOnce(new Error("HTTP 500"));
    await user.click(screen.getByRole("button", { name: "加载更多（keyset 游标）" }));
    await screen.findByText("加载下一页失败");
    expect(bodyRows()).toHaveLength(2);
    expect(screen.getByRole("button", { name: "加载更多（keyset 游标）" })).toBeEnabled();
  });

  it("keeps the loaded rows under 加载中… during a reload", async () => {
    const list = serveLedger([S1, S2]);
    const user = renderLedger();
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    const later = deferred<LedgerRowsReply>();
    list.mockReturnValueOnce(later.promise);
    await user.click(screen.getByRole("button", { name: "刷新" }));
    expect(bodyRows()).toHaveLength(3);
    expect(bodyRows()[0]).toHaveTextContent("加载中…");
    await act(async () => later.resolve({ rows: [S3], meta: { nextCursor: null } }));
    expect(bodyRows().map((r) => r.cells[0].textContent)).toEqual(["202610-003"]);
  });

  it("searches the loaded rows, and the totals follow", async () => {
    serveLedger([S1, S2]);
    const user = renderLedger();
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    const box = screen.getByPlaceholderText("搜索单位 / 编号 / 联系人…");
    await user.type(box, "  吴中 ");
    expect(bodyRows()).toHaveLength(1);
    expect(summary().slice(0, 3)).toEqual(["1", "1", "¥3,000.00"]);
    await user.clear(box);
    expect(bodyRows()).toHaveLength(2);
  });

  it("new business only tells the agent", async () => {
    serveLedger([]);
    const user = renderLedger();
    await user.click(screen.getByRole("button", { name: "＋ 新增业务" }));
    expect(
      screen.getByText("新增业务（阶段2：bizNo 由服务端事务内生成，DR-02）"),
    ).toBeInTheDocument();
  });
});

describe("rowsInView", () => {
  it.each([
    ["ABC", ["has abc"]],
    ["  abc  ", ["has abc"]],
    ["202610-9", ["biz"]],
    ["", ["has abc", "biz", "none"]],
  ])("search %j", (search, want) => {
    const rows = [
      row("1", { company: "Has ABC Ltd", bizNo: null }),
      row("2", { company: "x", bizNo: "202610-900" }),
      row("3", { company: "y", bizNo: null }),
    ].map((r) => ({ ...r, owner: "", businessOwner: "", maintenanceCompany: "" }));
    const names: Record<string, string> = { "1": "has abc", "2": "biz", "3": "none" };
    expect(rowsInView(rows, search).map((r) => names[r.id])).toEqual(want);
  });
});

describe("LedgerEditSheet", () => {
  async function openRow(user: ReturnType<typeof userEvent.setup>, company: string) {
    await user.click(await screen.findByText(company));
    return screen.getByRole("dialog");
  }

  it("saves a field online on blur, and an unchanged field too", async () => {
    serveLedger([S1, S2]);
    const patch = vi.spyOn(apiClient, "updateLedgerRowField").mockResolvedValue({});
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    expect(within(sheet).getByRole("heading", { level: 2 })).toHaveTextContent(S1.company);
    expect(sheet.querySelector("p.dialog-description")).toHaveTextContent(
      "202610-001 · 委托 2026-10-01 · 12 台电梯 · 合同总价 ¥26,000.00",
    );
    const phone = within(sheet).getByLabelText("维保电话（同时写入电话数组）");
    await user.clear(phone);
    await user.type(phone, "111/222");
    await user.tab();
    expect(patch).toHaveBeenLastCalledWith(S1.id, "maintenancePhone", "111/222");
    await screen.findAllByText("已保存（在线直写）");

    await user.click(within(sheet).getByLabelText("备注"));
    await user.tab();
    expect(patch).toHaveBeenLastCalledWith(S1.id, "note", S1.note);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("offline, queues the row with every field saved so far and the split phones", async () => {
    serveLedger([S1, S2]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    const upsert = vi
      .spyOn(apiClient, "upsertLedgerRows")
      .mockRejectedValue(new TypeError("Failed to fetch"));
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    const owner = within(sheet).getByLabelText("甲方联系人");
    await user.clear(owner);
    await user.type(owner, "赵六");
    const phone = within(sheet).getByLabelText("维保电话（同时写入电话数组）");
    await user.click(phone);
    await user.clear(phone);
    await user.type(phone, "13800000001、13800000002");
    await user.tab();
    await waitFor(() =>
      expect(screen.getAllByText("网络不可用，修改已暂存待同步")).toHaveLength(2),
    );
    expect(upsert).toHaveBeenCalledTimes(2);

    const queued = syncCoordinator.queue.filter((op) => op.id === S1.id);
    expect(queued).toHaveLength(1);
    expect(queued[0]).toMatchObject({ seq: expect.any(Number), baseV: "1001", status: "pending" });
    expect(queued[0].payload).toMatchObject({
      owner: "赵六",
      maintenancePhone: "13800000001、13800000002",
      maintenancePhones: ["13800000001", "13800000002"],
      note: S1.note,
    });
    await waitFor(() => expect(within(bodyRows()[0]).getByText("待同步")).toBeInTheDocument());
    expect(within(screen.getByRole("dialog")).getByLabelText("甲方联系人")).toHaveValue("赵六");
  });

  it("offline, fields left in quick succession keep each other when the first write is slow", async () => {
    serveLedger([S1]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    const slow = deferred();
    vi.spyOn(apiClient, "upsertLedgerRows")
      .mockImplementationOnce(() => slow.promise)
      .mockRejectedValue(new TypeError("Failed to fetch"));
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    const owner = within(sheet).getByLabelText("甲方联系人");
    await user.clear(owner);
    await user.type(owner, "赵六");
    const agent = within(sheet).getByLabelText("业务员");
    await user.click(agent);
    await user.clear(agent);
    await user.type(agent, "钱七");
    await user.tab();
    // The owner's write answers only now, after the second field was left.
    slow.reject(new TypeError("Failed to fetch"));
    await waitFor(() =>
      expect(screen.getAllByText("网络不可用，修改已暂存待同步")).toHaveLength(2),
    );
    const queued = syncCoordinator.queue.filter((op) => op.id === S1.id);
    expect(queued).toHaveLength(1);
    expect(queued[0].payload).toMatchObject({ owner: "赵六", businessOwner: "钱七" });
  });

  it("an offline save after a direct one is based on the version the direct save made", async () => {
    serveLedger([S1]);
    const patch = vi
      .spyOn(apiClient, "updateLedgerRowField")
      .mockResolvedValueOnce({ ...S1, owner: "赵六", version: "1002" })
      .mockRejectedValue(new TypeError("Failed to fetch"));
    vi.spyOn(apiClient, "upsertLedgerRows").mockRejectedValue(new TypeError("Failed to fetch"));
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    const owner = within(sheet).getByLabelText("甲方联系人");
    await user.clear(owner);
    await user.type(owner, "赵六");
    await user.click(within(sheet).getByLabelText("业务员"));
    await user.tab();
    await screen.findAllByText("网络不可用，修改已暂存待同步");
    expect(patch).toHaveBeenCalledTimes(2);
    const queued = syncCoordinator.queue.find((op) => op.id === S1.id);
    expect(queued?.baseV).toBe("1002");
    expect(queued?.payload?.owner).toBe("赵六");
  });

  it("offline, builds on an edit queued earlier for the row", async () => {
    serveLedger([S3]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    vi.spyOn(apiClient, "upsertLedgerRows").mockRejectedValue(new TypeError("Failed to fetch"));
    const user = renderLedger();
    const sheet = await openRow(user, S3.company);
    await user.click(within(sheet).getByLabelText("业务员"));
    await user.tab();
    await screen.findAllByText("网络不可用，修改已暂存待同步");
    const sample = syncCoordinator.queue.find((op) => op.seq === 1);
    expect(sample?.payload?.note).toBe(SAMPLE_QUEUED_OPS[0].payload?.note);
    expect(sample?.payload?.maintenancePhone).toBe(SAMPLE_QUEUED_OPS[0].payload?.maintenancePhone);
  });

  it("from the keyboard: Tab reaches a row, Enter or Space opens it, Escape returns to the row", async () => {
    serveLedger([S1, S2]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockResolvedValue({});
    const user = renderLedger();
    await screen.findByText(S2.company);
    screen.getByRole("button", { name: "＋ 新增业务" }).focus();
    await user.tab();
    const [first, second] = bodyRows();
    expect(first).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("dialog", { name: S1.company })).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(first).toHaveFocus();
    await user.tab();
    expect(second).toHaveFocus();
    await user.keyboard(" ");
    expect(screen.getByRole("dialog", { name: S2.company })).toHaveAccessibleDescription(
      /^202610-002 · 委托 /,
    );
    await user.keyboard("{Escape}");
    expect(second).toHaveFocus();
  });
});
