import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { apiClient } from "../core/api";
import type { DetectionCompany, PersonnelRecord } from "../core/records";
import { ToastCenter } from "../kit";
import InspectionPage from "../screens/inspection/InspectionPage";
import { agenciesInView, dataStatusBadge, formatMatchRate } from "../screens/inspection/agencyView";

function agency(scopeId: string, overrides: Partial<DetectionCompany> = {}): DetectionCompany {
  return {
    scopeId,
    fullName: `${scopeId} 电梯检测有限公司`,
    uscc: `91320500MA${scopeId}`,
    comId: `COM-${scopeId}`,
    cityName: "苏州市",
    deviceCount: 1000,
    useUnitCount: 120,
    acceptedDeviceTimes: 950,
    matchRate: 0.9,
    dataStatus: "snapshot_complete",
    ...overrides,
  };
}

const inspector: PersonnelRecord = {
  personId: "P1",
  name: "张三",
  registrationNo: "TS3205001",
  category: "检验师",
  practiceValidFrom: "2020-01-01",
  practiceValidTo: "2028-12-31",
  certificates: [
    { projectCode: "DTJ", projectName: "电梯检验", level: "Ⅱ级", validTo: "2029-06-30" },
    { projectCode: "DTS", projectName: "电梯检测", level: "高级", validTo: "2027-01-31" },
  ],
};

function renderPage() {
  render(
    <ToastCenter>
      <InspectionPage />
    </ToastCenter>,
  );
  return userEvent.setup();
}

const bodyRows = () => screen.getAllByRole("row").slice(1);
const toasts = () => Array.from(document.querySelectorAll(".toast-message"), (t) => t.textContent);

describe("agency rules", () => {
  it("orders by device count, largest first, keeping the server's order on ties", () => {
    const list = [
      agency("A", { deviceCount: 12000 }),
      agency("B", { deviceCount: 900 }),
      agency("C", { deviceCount: 12000 }),
      agency("D", { deviceCount: 61234 }),
    ];
    expect(agenciesInView(list, "").map((a) => a.scopeId)).toEqual(["D", "A", "C", "B"]);
    expect(list.map((a) => a.scopeId)).toEqual(["A", "B", "C", "D"]);
  });

  it.each<[string, string[]]>([
    ["ma", ["A", "B"]],
    ["32050", ["A", "B"]],
    ["南京", ["C"]],
    ["com-c", ["C"]],
    ["  ", ["A", "B", "C"]],
    ["无此机构", []],
  ])("a search of %j keeps %j", (search, kept) => {
    const list = [
      agency("A"),
      agency("B", { fullName: "苏州 ABC 检测" }),
      agency("C", { uscc: null, cityName: "南京市" }),
    ];
    expect(agenciesInView(list, search).map((a) => a.scopeId)).toEqual(kept);
  });

  it.each<[number, string]>([
    [0.875, "88%"],
    [0.5, "50%"],
    [1, "100%"],
    [0, "0%"],
    [0.333, "33%"],
    [Number.NaN, "-"],
  ])("a match rate of %s reads %s", (rate, text) => {
    expect(formatMatchRate(rate)).toBe(text);
  });

  it.each<[string, string, string]>([
    ["snapshot_complete", "快照完整", "success"],
    ["snapshot_partial", "部分快照", "warning"],
    ["catalog_only", "仅目录", "muted"],
    ["archived", "", "muted"],
    ["toString", "", "muted"],
  ])("data status %s shows %j as %s", (status, label, variant) => {
    expect(dataStatusBadge(status)).toEqual({ label, variant });
  });
});

describe("InspectionPage", () => {
  it("lists the agencies by device count with their figures", async () => {
    const list = vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({
      companies: [
        agency("A", { deviceCount: 12000, matchRate: 0.875 }),
        agency("B", { deviceCount: 900, uscc: null, dataStatus: "snapshot_partial" }),
        agency("C", { deviceCount: 12000, dataStatus: "legacy" as DetectionCompany["dataStatus"] }),
      ],
    });
    renderPage();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("检测机构");
    expect(
      screen.getByText(
        "检测机构辖区画像：设备量、使用单位量、受检次数与匹配率；行点击查看机构人员资质。",
      ),
    ).toHaveClass("page-subtitle");
    expect(screen.getByPlaceholderText("搜索机构名称 / 统一信用代码…")).toBeInTheDocument();
    await screen.findByText("A 电梯检测有限公司");
    expect(list).toHaveBeenCalledWith({ sortBy: "devices" });
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual([
      "机构名称",
      "城市",
      "设备量",
      "使用单位",
      "受检次数",
      "匹配率",
      "数据状态",
    ]);
    expect(
      bodyRows().map((row) =>
        within(row)
          .getAllByRole("cell")
          .map((c) => c.textContent),
      ),
    ).toEqual([
      ["A 电梯检测有限公司91320500MAA", "苏州市", "12,000", "120", "950", "88%", "快照完整"],
      ["C 电梯检测有限公司91320500MAC", "苏州市", "12,000", "120", "950", "90%", ""],
      ["B 电梯检测有限公司COM-B", "苏州市", "900", "120", "950", "90%", "部分快照"],
    ]);
    const unknown = within(bodyRows()[1]).getAllByRole("cell")[6].firstElementChild;
    expect(unknown).toHaveAttribute("class", "badge badge-tone-neutral badge-fill-outline");
  });

  it("shows an agency's inspectors with their certificates and closes on Escape", async () => {
    vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({
      companies: [agency("SC3205-01")],
    });
    const personnel = vi.spyOn(apiClient, "listCompanyPersonnel").mockResolvedValue([inspector]);
    const user = renderPage();
    await user.click(await screen.findByText("SC3205-01 电梯检测有限公司"));
    expect(personnel).toHaveBeenCalledWith("SC3205-01");
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("heading")).toHaveTextContent("SC3205-01 电梯检测有限公司");
    expect(dialog.querySelector(".dialog-description")).toHaveTextContent(
      "机构检测人员及资质证书（GET /api/detection/companies/SC3205-01/personnel）",
    );
    const card = dialog.querySelector(".card")!;
    expect(within(card as HTMLElement).getByText("TS3205001")).toHaveClass(
      "cell-secondary",
      "mono",
    );
    expect(within(card as HTMLElement).getByText("检验师")).toHaveClass("badge-fill-outline");
    expect(card).toHaveTextContent("执业有效期 2020-01-01 ~ 2028-12-31");
    expect(Array.from(card.querySelectorAll(".badge-tone-neutral"), (b) => b.textContent)).toEqual([
      "检验师",
      "电梯检验 Ⅱ级 · 至 2029-06-30",
      "电梯检测 高级 · 至 2027-01-31",
    ]);

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByText("SC3205-01 电梯检测有限公司"));
    expect(personnel).toHaveBeenCalledTimes(2);
  });

  it("opens the dialog with a note for an agency without inspectors", async () => {
    vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({ companies: [agency("E")] });
    vi.spyOn(apiClient, "listCompanyPersonnel").mockResolvedValue([]);
    const user = renderPage();
    await user.click(await screen.findByText("E 电梯检测有限公司"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("该机构暂无公开检测人员数据。")).toHaveClass("cell-secondary");
  });

  it("tells the agent when the agencies fail to load, and loads them again on retry", async () => {
    vi.spyOn(apiClient, "listDetectionCompanies")
      .mockRejectedValueOnce(new Error("HTTP 501"))
      .mockResolvedValue({ companies: [agency("R")] });
    const user = renderPage();
    await screen.findByText("检测机构加载失败（阶段2 接 Velmo）");
    expect(toasts()).toEqual(["检测机构加载失败（阶段2 接 Velmo）"]);
    expect(bodyRows()).toHaveLength(1);
    expect(bodyRows()[0]).toHaveTextContent("未能加载，请重试");
    await user.click(within(bodyRows()[0]).getByRole("button", { name: "重试" }));
    expect(await screen.findByText("R 电梯检测有限公司")).toBeInTheDocument();
    expect(screen.queryByText("未能加载，请重试")).toBeNull();
  });

  it.each([
    ["no agencies", [] as string[], "", "暂无检测机构数据"],
    ["a search that matches nothing", ["G"], "不存在的机构", "没有匹配的检测机构"],
  ])("with %s the table says so in one row", async (_name, ids, search, text) => {
    vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({
      companies: ids.map((id) => agency(id)),
    });
    const user = renderPage();
    if (ids.length) await screen.findByText(`${ids[0]} 电梯检测有限公司`);
    if (search) await user.type(screen.getByRole("textbox", { name: "搜索检测机构" }), search);
    await vi.waitFor(() => expect(bodyRows()).toHaveLength(1));
    expect(bodyRows()[0]).toHaveTextContent(text);
  });

  it("shows no dialog when the inspectors fail to load", async () => {
    vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({ companies: [agency("F")] });
    vi.spyOn(apiClient, "listCompanyPersonnel").mockRejectedValue(new Error("HTTP 404"));
    const user = renderPage();
    await user.click(await screen.findByText("F 电梯检测有限公司"));
    await screen.findByText("检测人员加载失败");
    expect(toasts()).toEqual(["检测人员加载失败"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each<[string, "ok" | "fail", "ok" | "fail", string | null, string[]]>([
    [
      "the last answer opens its agency, an earlier one coming later is dropped",
      "ok",
      "ok",
      "H",
      [],
    ],
    [
      "a failed last click shows its toast and no earlier agency",
      "ok",
      "fail",
      null,
      ["检测人员加载失败"],
    ],
    ["a failed earlier click stays silent", "fail", "ok", "H", []],
  ])("of two quick clicks %s", async (_case, first, last, opened, shownToasts) => {
    vi.spyOn(apiClient, "listDetectionCompanies").mockResolvedValue({
      companies: [agency("G"), agency("H")],
    });
    const answers = new Map<
      string,
      { resolve: (l: PersonnelRecord[]) => void; reject: (e: Error) => void }
    >();
    vi.spyOn(apiClient, "listCompanyPersonnel").mockImplementation(
      (scopeId) => new Promise((resolve, reject) => answers.set(scopeId, { resolve, reject })),
    );
    const settle = (scopeId: string, outcome: "ok" | "fail") =>
      act(async () => {
        const answer = answers.get(scopeId)!;
        if (outcome === "ok") answer.resolve([inspector]);
        else answer.reject(new Error("HTTP 502"));
      });
    const user = renderPage();
    await user.click(await screen.findByText("G 电梯检测有限公司"));
    await user.click(screen.getByText("H 电梯检测有限公司"));
    await settle("H", last);
    await settle("G", first);
    if (opened === null) expect(screen.queryByRole("dialog")).toBeNull();
    else
      expect(
        screen.getByRole("dialog", { name: `${opened} 电梯检测有限公司` }),
      ).toBeInTheDocument();
    expect(toasts()).toEqual(shownToasts);
  });
});
