import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { apiClient } from "../core/api";
import type { ElevatorListItem, ElevatorsReply } from "../core/records";
import { ToastCenter } from "../kit";
import ElevatorsPage from "../screens/elevators/ElevatorsPage";
import {
  filterElevators,
  isDueOrOverdue,
  summarize,
  withUnit,
} from "../screens/elevators/registryView";

let nextId = 1;

function elevator(overrides: Partial<ElevatorListItem> = {}): ElevatorListItem {
  const id = nextId++;
  return {
    elevatorId: 320000000 + id,
    deviceNo: `DT3205-${id}`,
    regNo: `31103205${id}`,
    useCertNo: `梯11苏E${id}(18)`,
    installAddress: `苏州市姑苏区人民路 ${id} 号`,
    devName: "曳引驱动乘客电梯",
    devCategoryName: "乘客电梯",
    useUnit: `苏州第${id}物业`,
    maintenanceCompany: "苏州恒达电梯维保有限公司",
    manufacturerName: "通衡电梯",
    devStateName: "在用",
    contactsCount: 1,
    installYearMonth: "2015-06",
    verifyDateNext: "2027-03-12",
    confineConfirmDate: "2025-04-01",
    maintenanceWorker: "王强",
    maintenancePhone: "13800000000",
    loadValueKg: 1000,
    ratedSpeedMps: 1.75,
    floorNum: 18,
    dragHeightM: 51,
    annualInspectionFee: 1250,
    specPayload: { ctrl_mode: "集选控制", door_type: "中分门" },
    maintainPayload: { maintainBeginDate: "2025-03-01", maintainEndDate: "2026-03-01" },
    organizations: [
      { accountId: "UA-1", accountRole: "使用单位", accountName: "苏州第一物业", isCurrent: true },
      { accountId: "MA-1", accountRole: "维保单位", accountName: "恒达维保", isCurrent: false },
    ],
    contacts: [{ contactId: "CT-1", roleTags: ["安全管理员"], displayName: "李四", mobile: "139" }],
    ...overrides,
  };
}

function page(items: ElevatorListItem[], nextCursor?: string | null): ElevatorsReply {
  return { items, meta: nextCursor === undefined ? {} : { nextCursor } };
}

function renderPage() {
  render(
    <ToastCenter>
      <ElevatorsPage />
    </ToastCenter>,
  );
  return userEvent.setup();
}

const bodyRows = () => screen.getAllByRole("row").slice(1);
const summaryValue = (label: string) =>
  screen.getByText(label, { selector: ".cell-secondary" }).nextElementSibling?.textContent;
const toasts = () => Array.from(document.querySelectorAll(".toast-message"), (t) => t.textContent);

describe("registry rules", () => {
  it.each<[string | null, boolean]>([
    ["2026-09-30", true],
    ["2025-12", true],
    ["2026-10", false],
    ["2026-10-01", false],
    ["2027-01-15", false],
    // The raw text is compared: placeholders that sort before the month count.
    ["1900-01-01", true],
    ["-", true],
    ["未知", false],
    ["", false],
    [null, false],
  ])("next inspection %s counts as due or overdue: %s", (date, due) => {
    expect(isDueOrOverdue(date)).toBe(due);
  });

  it.each<[number | null | undefined, string, string]>([
    [1000, "kg", "1000kg"],
    [1.75, " m/s", "1.75 m/s"],
    [0, "kg", "-"],
    [null, " kg", "-"],
    [undefined, "层", "-"],
    [Number.NaN, "m", "-"],
  ])("%s with unit %j reads %j", (value, unit, text) => {
    expect(withUnit(value, unit)).toBe(text);
  });

  it("searches the listed fields ignoring case, including the unshown new code", () => {
    const items = [
      elevator({ useUnit: "ABC 物业" }),
      elevator({ newRegNo: "JS320500XYZ" }),
      elevator({ devName: null, maintenanceCompany: "" }),
    ];
    expect(filterElevators(items, "abc")).toEqual([items[0]]);
    expect(filterElevators(items, " xyz ")).toEqual([items[1]]);
    expect(filterElevators(items, "   ")).toEqual(items);
    expect(filterElevators(items, "null")).toEqual([]);
  });

  it("sums the summary over the given items", () => {
    expect(
      summarize([
        elevator({
          devStateName: "在用（暂停维保）",
          contactsCount: 2,
          verifyDateNext: "2026-09-30",
        }),
        elevator({ devStateName: "停用", contactsCount: 3, verifyDateNext: "2026-10-01" }),
        elevator({ devStateName: null, contactsCount: 0, verifyDateNext: "1900-01-01" }),
      ]),
    ).toEqual({ inUse: 1, contacts: 5, dueOrOverdue: 2 });
  });
});

describe("ElevatorsPage", () => {
  it("loads two at a time, shows the fixed total and pages on with the cursor", async () => {
    const first = [elevator({ contactsCount: 2 }), elevator({ devStateName: "停用" })];
    const second = [elevator({ verifyDateNext: "2026-09-30" })];
    const list = vi
      .spyOn(apiClient, "listElevators")
      .mockResolvedValueOnce(page(first, "c1"))
      .mockResolvedValueOnce(page(second));
    const user = renderPage();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("电梯台账");
    expect(
      screen.getByText(
        "江苏省电梯数据基座：129 万台设备的基础信息、使用/维保单位与核心技术参数（keyset 游标分页，DR-11）。",
      ),
    ).toHaveClass("page-subtitle");
    await screen.findByText(first[0].deviceNo);
    expect(list).toHaveBeenLastCalledWith({ pageSize: 2 });
    expect(summaryValue("台账电梯")).toBe("1,297,261");
    expect(summaryValue("在用设备(当前页)")).toBe("1");
    expect(summaryValue("电话关联数")).toBe("3");
    expect(summaryValue("到期/逾期关注")).toBe("0");

    await user.click(screen.getByRole("button", { name: "加载更多（keyset 游标）" }));
    expect(list).toHaveBeenLastCalledWith({ cursor: "c1", pageSize: 2 });
    await screen.findByText(second[0].deviceNo);
    expect(bodyRows()).toHaveLength(3);
    expect(summaryValue("台账电梯")).toBe("1,297,261");
    expect(summaryValue("到期/逾期关注")).toBe("1");
    expect(screen.queryByRole("button", { name: /加载/ })).toBeNull();
  });

  it("runs one next-page load at a time and keeps the list when it fails", async () => {
    let fail!: (err: Error) => void;
    const list = vi
      .spyOn(apiClient, "listElevators")
      .mockResolvedValueOnce(page([elevator()], "c1"))
      .mockImplementationOnce(() => new Promise((_resolve, reject) => (fail = reject)))
      .mockResolvedValueOnce(page([elevator(), elevator()], null));
    const user = renderPage();
    const more = await screen.findByRole("button", { name: "加载更多（keyset 游标）" });
    await user.click(more);
    expect(more).toHaveTextContent("加载中…");
    expect(more).toBeDisabled();
    await user.click(more);
    expect(list).toHaveBeenCalledTimes(2);

    await act(async () => fail(new Error("HTTP 502")));
    expect(toasts()).toEqual(["加载下一页失败"]);
    expect(bodyRows()).toHaveLength(1);
    expect(more).toHaveTextContent("加载更多（keyset 游标）");
    expect(more).toBeEnabled();

    await user.click(more);
    expect(list).toHaveBeenLastCalledWith({ cursor: "c1", pageSize: 2 });
    await vi.waitFor(() => expect(bodyRows()).toHaveLength(3));
    expect(screen.queryByRole("button", { name: /加载/ })).toBeNull();
  });

  it.each([
    ["a rejected request", () => Promise.reject(new Error("HTTP 501"))],
    ["a reply without items", () => Promise.resolve({ meta: {} } as unknown as ElevatorsReply)],
  ])("after %s says so in the table and offers a retry that loads again", async (_name, reply) => {
    const list = vi
      .spyOn(apiClient, "listElevators")
      .mockImplementationOnce(reply)
      .mockResolvedValue(page([elevator({ useUnit: "重试后的物业" })]));
    const user = renderPage();
    await screen.findByText("电梯资产加载失败（Velmo 未起/数据路由 501 属预期）");
    expect(toasts()).toHaveLength(1);
    expect(bodyRows()).toHaveLength(1);
    expect(bodyRows()[0]).toHaveTextContent("未能加载，请重试");
    expect(screen.queryByRole("button", { name: /加载更多/ })).toBeNull();

    await user.click(within(bodyRows()[0]).getByRole("button", { name: "重试" }));
    expect(await screen.findByText("重试后的物业")).toBeInTheDocument();
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.queryByText("未能加载，请重试")).toBeNull();
  });

  it.each([
    ["an empty registry", [] as string[], "", "暂无电梯数据"],
    ["a search that matches nothing", ["苏州第一物业"], "不存在的单位", "没有匹配的电梯"],
  ])("with %s the table says so in one row", async (_name, units, search, text) => {
    vi.spyOn(apiClient, "listElevators").mockResolvedValue(
      page(units.map((useUnit) => elevator({ useUnit }))),
    );
    const user = renderPage();
    if (units.length) await screen.findByText(units[0]);
    if (search) await user.type(screen.getByRole("textbox", { name: "搜索电梯" }), search);
    await vi.waitFor(() => expect(bodyRows()).toHaveLength(1));
    expect(bodyRows()[0]).toHaveTextContent(text);
    expect(within(bodyRows()[0]).queryByRole("button")).toBeNull();
  });

  it("draws the cells with their units, placeholders and state badges", async () => {
    const items = [
      elevator({
        useUnit: "",
        regNo: "3110ABC",
        devName: null,
        installYearMonth: "1900-01",
        verifyDateNext: "-",
        manufacturerName: null,
        loadValueKg: 0,
        ratedSpeedMps: 0.5,
        floorNum: 0,
        dragHeightM: 4.5,
        devStateName: "在用（暂停维保）",
        contactsCount: 0,
      }),
      elevator({ devStateName: null }),
      elevator({ devStateName: "停用" }),
    ];
    vi.spyOn(apiClient, "listElevators").mockResolvedValue(page(items));
    renderPage();
    await screen.findByText(items[0].deviceNo);
    const cells = within(bodyRows()[0]).getAllByRole("cell");
    expect(cells.map((cell) => cell.textContent)).toEqual([
      `-${items[0].installAddress}`,
      `${items[0].deviceNo}3110ABC`,
      "-乘客电梯",
      "-下次检验 -",
      "苏州恒达电梯维保有限公司",
      "载重 -速度 0.5m/s楼层 -提升 4.5m",
      "在用（暂停维保）",
      "0 个",
    ]);
    const badges = bodyRows().map((row) => within(row).getAllByRole("cell")[6].firstElementChild);
    expect(badges.map((b) => [b?.textContent, b?.className])).toEqual([
      ["在用（暂停维保）", "badge badge-tone-success badge-fill-solid"],
      ["未知", "badge badge-tone-neutral badge-fill-outline"],
      ["停用", "badge badge-tone-neutral badge-fill-outline"],
    ]);
  });

  it("filters the loaded items and the summary follows", async () => {
    const items = [
      elevator({ useUnit: "ABC 大厦", contactsCount: 2 }),
      elevator({ contactsCount: 5, devStateName: "报废" }),
    ];
    const list = vi.spyOn(apiClient, "listElevators").mockResolvedValue(page(items, "c1"));
    const user = renderPage();
    await screen.findByText("ABC 大厦");
    await user.type(screen.getByPlaceholderText("搜索设备号 / 注册代码 / 使用单位…"), "abc");
    expect(bodyRows()).toHaveLength(1);
    expect(summaryValue("电话关联数")).toBe("2");
    expect(summaryValue("在用设备(当前页)")).toBe("1");
    expect(list).toHaveBeenCalledTimes(1);
  });
});

describe("ElevatorDetailDialog", () => {
  const panelRows = () =>
    Array.from(screen.getByRole("tabpanel").children[0].children, (row) =>
      row.children.length > 0
        ? Array.from(row.children, (part) => part.textContent)
        : [row.textContent],
    );

  async function openFirst(item: ElevatorListItem) {
    vi.spyOn(apiClient, "listElevators").mockResolvedValue(page([item]));
    const user = renderPage();
    await user.click(await screen.findByText(item.deviceNo));
    return user;
  }

  it("shows the three tabs of the clicked elevator", async () => {
    const item = elevator({ annualInspectionFee: 1250, maintenancePhone: null });
    const user = await openFirst(item);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading")).toHaveTextContent("曳引驱动乘客电梯");
    expect(dialog.querySelector(".dialog-description")).toHaveTextContent(
      `${item.deviceNo} · ${item.installAddress} · 年检费 ¥1,250.00`,
    );
    expect(
      within(dialog)
        .getAllByRole("tab")
        .map((t) => t.textContent),
    ).toEqual(["基本信息", "核心参数", "组织与联系人"]);
    expect(panelRows()).toEqual([
      ["注册代码", item.regNo],
      ["使用登记证", item.useCertNo],
      ["安装年月", "2015-06"],
      ["下次检验", "2027-03-12"],
      ["限速器确认日期(125%)", "2025-04-01"],
      ["维保单位", "苏州恒达电梯维保有限公司"],
      ["维保员 / 电话", "王强 · -"],
    ]);
    expect(within(dialog).getByText(item.regNo)).toHaveClass("mono");

    await user.click(within(dialog).getByRole("tab", { name: "核心参数" }));
    expect(panelRows()).toEqual([
      ["额定载重", "1000 kg"],
      ["额定速度", "1.75 m/s"],
      ["层/站", "18 层"],
      ["提升高度", "51 m"],
      ["规格载荷(原始JSON键)", "ctrl_mode, door_type"],
      ["维保周期", "2025-03-01 ~ 2026-03-01"],
    ]);

    await user.click(within(dialog).getByRole("tab", { name: "组织与联系人" }));
    expect(panelRows()).toEqual([
      ["使用单位", "苏州第一物业（在用）"],
      ["维保单位", "恒达维保"],
      ["安全管理员", "李四 · 139"],
    ]);
  });

  it("shows placeholders for an elevator with little data", async () => {
    const item = elevator({
      devName: null,
      installYearMonth: "无",
      verifyDateNext: "",
      maintenanceWorker: null,
      loadValueKg: 0,
      specPayload: {},
      maintainPayload: { maintainBeginDate: "2024-01-01" },
      organizations: [],
      contacts: [
        { contactId: "C1", roleTags: ["物业经理", "安全管理员"], displayName: null, mobile: "1" },
        { contactId: "C2", roleTags: ["维保负责人"], displayName: "赵六", mobile: "2" },
      ],
    });
    const user = await openFirst(item);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading")).toHaveTextContent("电梯档案");
    expect(panelRows()).toContainEqual(["安装年月", "-"]);
    expect(panelRows()).toContainEqual(["下次检验", "-"]);
    expect(panelRows()).toContainEqual(["维保员 / 电话", "- · 13800000000"]);
    await user.click(within(dialog).getByRole("tab", { name: "核心参数" }));
    expect(panelRows()).toContainEqual(["额定载重", "-"]);
    expect(panelRows()).toContainEqual(["规格载荷(原始JSON键)", "-"]);
    expect(panelRows()).toContainEqual(["维保周期", "2024-01-01 ~ -"]);
    await user.click(within(dialog).getByRole("tab", { name: "组织与联系人" }));
    expect(panelRows()).toEqual([
      ["暂无组织关系数据。"],
      ["物业经理/安全管理员", "- · 1"],
      ["维保负责人", "赵六 · 2"],
    ]);
  });

  it("closes with Escape or the overlay and opens again on the first tab", async () => {
    const item = elevator();
    const user = await openFirst(item);
    await user.click(screen.getByRole("tab", { name: "组织与联系人" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();

    await user.click(screen.getByText(item.deviceNo));
    expect(screen.getByRole("tab", { name: "基本信息" })).toHaveAttribute("aria-selected", "true");
    await user.click(document.querySelector(".dialog-overlay")!);
    expect(screen.queryByRole("dialog")).toBeNull();

    screen.getByText(item.deviceNo).closest("tr")!.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});
