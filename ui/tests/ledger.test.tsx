import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LedgerRow, LedgerRowsReply } from "../core/records";
import { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "../core/sync";
import { rowsInView } from "../screens/ledger/ledgerView";
import { deferred, freshPage, installFakeShell } from "./syncFakes";

// Whole screens with user events: slow on a busy machine, not stuck.
vi.setConfig({ testTimeout: 30_000 });

const [S1, S2, S3, S4] = SAMPLE_LEDGER_ROWS;

function row(id: string, changes: Partial<LedgerRow> = {}): LedgerRow {
  return { ...structuredClone(S1), id, ...changes };
}

// A new page for every test: the shared coordinator starts from the samples.
let page: Awaited<ReturnType<typeof freshPage>>;
let LedgerPage: () => React.JSX.Element;
let apiClient: typeof page.apiClient;
let syncCoordinator: typeof page.syncCoordinator;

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
  const { ToastCenter } = page.kit;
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

beforeEach(async () => {
  page = await freshPage();
  ({ apiClient, syncCoordinator } = page);
  LedgerPage = (await import("../screens/ledger/LedgerPage")).default;
  await syncCoordinator.startSession("agent-1");
  // A save that falls back to the queue starts a run; the server is away.
  vi.spyOn(apiClient, "syncBaseline").mockRejectedValue(new TypeError("Failed to fetch"));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

/** The row as the coordinator's local picture shows it. */
const local = (id: string) => syncCoordinator.mergedRows().find((r) => r.id === id);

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

  it("shows the 13 columns of a row, with the agent's queued edit replayed, and its sync badge", async () => {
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
      // The sample conflict's local owner, not the server's.
      "陈静（教务处）0512-65238871",
      "苏州迅捷电梯服务有限公司顾晓东 · 13962178854",
      "周敏",
      "未指派",
      "冲突",
    ]);
    expect(within(bodyRows()[1]).getByText("待同步")).toHaveClass("badge-tone-warning");
  });

  it("a failed first load falls back to the coordinator's merged rows, without paging", async () => {
    vi.spyOn(apiClient, "listLedgerRows").mockRejectedValue(new Error("HTTP 501"));
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    renderLedger();
    await screen.findByText("台账加载失败（Velmo 未起/数据路由 501），展示本地合并缓存");
    expect(bodyRows().map((r) => r.cells[0].textContent)).toEqual([
      "202610-001",
      "202610-002",
      "202610-003",
      "202609-017",
    ]);
    expect(bodyRows()[3].cells[12]).toHaveTextContent("需要处理");
    expect(screen.queryByRole("button", { name: /加载更多/ })).toBeNull();
    // Edits queued later show without a reload.
    await act(async () => {
      await syncCoordinator.editRow(S1).save("owner", "后来的修改");
    });
    expect(bodyRows()[0].cells[8]).toHaveTextContent("后来的修改");
  });

  it.each([
    ["the last page arrives: on its first row", () => serveLedger([S1, S2, S3]), "202610-003"],
    ["the page fails: back on the button", null, "加载更多（keyset 游标）"],
  ])("from the keyboard, 加载更多 keeps the focus when %s", async (_name, serve, focused) => {
    const list = serveLedger([S1, S2, S3]);
    const user = renderLedger();
    await waitFor(() => expect(bodyRows()).toHaveLength(2));
    if (!serve) list.mockRejectedValueOnce(new Error("HTTP 500"));
    const more = screen.getByRole("button", { name: "加载更多（keyset 游标）" });
    act(() => more.focus());
    await user.keyboard("{Enter}");
    await waitFor(() => expect(list).toHaveBeenCalledTimes(2));
    await waitFor(() => expect(document.activeElement).not.toBe(document.body));
    const active = document.activeElement as HTMLTableRowElement;
    expect(active.tagName === "TR" ? active.cells[0].textContent : active.textContent).toBe(
      focused,
    );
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

  it.each([
    ["an empty ledger", [] as LedgerRow[], "", "暂无业务数据"],
    ["a search that matches nothing", [S1, S2], "没有这个单位", "没有匹配的业务"],
  ])("with %s the table says so in one row", async (_name, rows, search, text) => {
    serveLedger(rows);
    const user = renderLedger();
    await waitFor(() => expect(screen.queryByText("加载中…")).toBeNull());
    if (search) await user.type(screen.getByPlaceholderText("搜索单位 / 编号 / 联系人…"), search);
    expect(bodyRows()).toHaveLength(1);
    expect(bodyRows()[0].cells[0]).toHaveTextContent(text);
    expect(bodyRows()[0].cells[0]).toHaveAttribute("colspan", "13");
    expect(bodyRows()[0]).not.toHaveAttribute("tabindex");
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

  it("saves a changed field online once per blur, and an untouched field not at all", async () => {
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
    expect(patch).toHaveBeenCalledTimes(1);

    // Leaving a field the agent did not change writes nothing back, not
    // even when the panel closes: another agent may have changed it.
    await user.click(within(sheet).getByLabelText("备注"));
    await user.tab();
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(patch).toHaveBeenCalledTimes(1);
  });

  it("offline, queues the row with every field saved so far and the split phones", async () => {
    serveLedger([S1, S2]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    const upsert = vi.spyOn(apiClient, "upsertLedgerRows");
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
    await screen.findByText("网络不可用，修改已暂存待同步");
    await screen.findByText("本行已有待同步的修改，此修改已一并暂存");
    // The whole row is never written blind; the queued edit checks the version.
    expect(upsert).not.toHaveBeenCalled();
    expect(syncCoordinator.view().pendingCount).toBe(2);
    expect(local(S1.id)).toMatchObject({
      owner: "赵六",
      maintenancePhone: "13800000001、13800000002",
      maintenancePhones: ["13800000001", "13800000002"],
      note: S1.note,
    });
    await waitFor(() => expect(within(bodyRows()[0]).getByText("待同步")).toBeInTheDocument());
    expect(within(screen.getByRole("dialog")).getByLabelText("甲方联系人")).toHaveValue("赵六");
  });

  it.each([
    ["a click outside the panel", "outside"],
    ["Escape while the field has focus", "escape"],
  ])("closing by %s during a failing save keeps the edit", async (_name, how) => {
    serveLedger([S1]);
    const slow = deferred();
    const patch = vi
      .spyOn(apiClient, "updateLedgerRowField")
      .mockImplementation(() => slow.promise as Promise<never>);
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    const owner = within(sheet).getByLabelText("甲方联系人");
    await user.clear(owner);
    await user.type(owner, "赵六");
    if (how === "escape") await user.keyboard("{Escape}");
    else
      await user.click(document.querySelector(".sheet-overlay, .dialog-overlay") ?? document.body);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(patch).toHaveBeenCalledWith(S1.id, "owner", "赵六");
    expect(patch).toHaveBeenCalledTimes(1);
    slow.reject(new TypeError("Failed to fetch"));
    await screen.findByText("网络不可用，修改已暂存待同步");
    expect(local(S1.id)?.owner).toBe("赵六");
  });

  it("offline, fields left in quick succession keep each other when the first save is slow", async () => {
    serveLedger([S1]);
    const slow = deferred();
    vi.spyOn(apiClient, "updateLedgerRowField")
      .mockImplementationOnce(() => slow.promise as Promise<never>)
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
    slow.reject(new TypeError("Failed to fetch"));
    await screen.findByText("本行已有待同步的修改，此修改已一并暂存");
    expect(local(S1.id)).toMatchObject({ owner: "赵六", businessOwner: "钱七" });
    expect(syncCoordinator.view().pendingCount).toBe(2);
  });

  it("a save of a row in conflict joins the conflict and is not written to the server", async () => {
    serveLedger([S2]);
    const patch = vi.spyOn(apiClient, "updateLedgerRowField").mockResolvedValue({});
    const user = renderLedger();
    const sheet = await openRow(user, S2.company);
    await user.click(within(sheet).getByLabelText("备注"));
    await user.type(within(sheet).getByLabelText("备注"), "新");
    await user.tab();
    await screen.findByText("本行已有待同步的修改，此修改已一并暂存");
    expect(patch).not.toHaveBeenCalled();
    const [conflict] = syncCoordinator.view().conflictOps;
    expect(conflict.payload).toMatchObject({
      owner: SAMPLE_QUEUED_OPS[1].payload?.owner,
      note: "新",
    });
    expect(syncCoordinator.view().pendingCount).toBe(1);
  });

  it("tells the agent when the edit could not be kept on this machine", async () => {
    installFakeShell(undefined, { refuseEnqueue: "本地暂存队列已满（上限 200）" });
    page = await freshPage();
    ({ apiClient, syncCoordinator } = page);
    LedgerPage = (await import("../screens/ledger/LedgerPage")).default;
    await syncCoordinator.startSession("agent-1");
    vi.spyOn(apiClient, "syncBaseline").mockRejectedValue(new TypeError("Failed to fetch"));
    serveLedger([S1]);
    vi.spyOn(apiClient, "updateLedgerRowField").mockRejectedValue(new TypeError("Failed to fetch"));
    const user = renderLedger();
    const sheet = await openRow(user, S1.company);
    await user.type(within(sheet).getByLabelText("备注"), "，已联系");
    await user.tab();
    await screen.findByText("修改未能保存到本机：本地暂存队列已满（上限 200）");
    expect(screen.queryByText(/暂存待同步/)).toBeNull();
    // Not counted as waiting: nothing holds it.
    expect(syncCoordinator.view().pendingCount).toBe(0);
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

  it("closing on a row the reload removed gives focus to the row in its place", async () => {
    const served = [S1, S2, S3];
    serveLedger(served);
    // Another agent deletes the row while this one edits it.
    vi.spyOn(apiClient, "updateLedgerRowField").mockImplementation(async () => {
      served.shift();
      return {};
    });
    const user = renderLedger();
    await screen.findByText(S2.company);
    bodyRows()[0].focus();
    await user.keyboard("{Enter}");
    await user.keyboard("改");
    await user.tab();
    await waitFor(() => expect(bodyRows()[0]).toHaveAttribute("data-row-id", S2.id));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bodyRows()[0]).toHaveFocus();
  });
});
