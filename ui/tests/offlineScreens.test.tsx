import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { apiClient, SessionStore } from "../core/api";
import { networkState } from "../core/net";
import type {
  DetectionCompany,
  ElevatorListItem,
  ElevatorsReply,
  PersonnelRecord,
} from "../core/records";
import { ToastCenter } from "../kit";
import ElevatorsPage from "../screens/elevators/ElevatorsPage";
import InspectionPage from "../screens/inspection/InspectionPage";

// The agent's copy is the browser preview's: the page's memory, kept across
// the renders of one test as across the visits of one session.

const unreachable = () => new TypeError("Failed to fetch");

function elevator(id: number, useUnit: string): ElevatorListItem {
  return {
    elevatorId: id,
    deviceNo: `DT-${id}`,
    regNo: `REG-${id}`,
    useCertNo: "",
    installAddress: `人民路 ${id} 号`,
    devName: "乘客电梯",
    devCategoryName: "乘客电梯",
    useUnit,
    maintenanceCompany: "恒达维保",
    manufacturerName: "通衡电梯",
    devStateName: "在用",
    contactsCount: 1,
    installYearMonth: "2015-06",
    verifyDateNext: "2027-03-12",
  } as ElevatorListItem;
}

const registryPage = (items: ElevatorListItem[], nextCursor: string | null): ElevatorsReply => ({
  items,
  meta: { nextCursor },
});

function agency(scopeId: string, fullName: string): DetectionCompany {
  return {
    scopeId,
    fullName,
    uscc: `USCC-${scopeId}`,
    comId: `COM-${scopeId}`,
    cityName: "苏州市",
    deviceCount: 1000,
    useUnitCount: 10,
    acceptedDeviceTimes: 9,
    matchRate: 0.5,
    dataStatus: "snapshot_complete",
  };
}

const inspector: PersonnelRecord = {
  personId: "P1",
  name: "张三",
  registrationNo: "TS-1",
  category: "检验师",
  practiceValidFrom: "2020-01-01",
  practiceValidTo: "2028-12-31",
  certificates: [],
};

/** The machine's clock at a local time, so the copy's line reads it back. */
function clockAt(month: number, day: number, hour: number, minute: number) {
  vi.spyOn(Date, "now").mockReturnValue(new Date(2027, month - 1, day, hour, minute).getTime());
}

function show(page: "elevators" | "inspection") {
  const Page = page === "elevators" ? ElevatorsPage : InspectionPage;
  const view = render(
    <ToastCenter>
      <Page />
    </ToastCenter>,
  );
  return { user: userEvent.setup(), unmount: view.unmount };
}

const units = () =>
  screen
    .getAllByRole("row")
    .slice(1)
    .map((row) => (row as HTMLTableRowElement).cells[0]!.textContent);
const copyLine = () => document.querySelector("[data-local-copy]")?.textContent ?? null;
const toasts = () => Array.from(document.querySelectorAll(".toast-message"), (t) => t.textContent);

afterEach(() => {
  // Leave the page's network state online for the next test, with no probe due.
  networkState.reportReached();
});

describe("the registry offline", () => {
  it("shows every page the agent loaded, says when it was copied, searches it, and reloads when the server answers", async () => {
    SessionStore.set("t", "alice");
    const list = vi
      .spyOn(apiClient, "listElevators")
      .mockResolvedValueOnce(registryPage([elevator(1, "第一物业"), elevator(2, "第二物业")], "c2"))
      .mockResolvedValueOnce(registryPage([elevator(3, "第三物业")], null));
    clockAt(1, 3, 8, 5);
    const online = show("elevators");
    await screen.findByText("第一物业");
    clockAt(1, 3, 9, 40);
    await online.user.click(screen.getByRole("button", { name: "加载更多（keyset 游标）" }));
    await screen.findByText("第三物业");
    expect(copyLine()).toBeNull();
    online.unmount();

    // The next morning the server cannot be reached.
    clockAt(1, 4, 7, 30);
    list.mockRejectedValue(unreachable());
    const offline = show("elevators");
    await screen.findByText("第三物业");
    expect(units()).toEqual([
      expect.stringContaining("第一物业"),
      expect.stringContaining("第二物业"),
      expect.stringContaining("第三物业"),
    ]);
    // The oldest page shown decides the time: nothing looks fresher than it is.
    expect(copyLine()).toBe("数据更新于 01-03 08:05（本机副本）");
    expect(toasts()).toEqual([]);
    expect(screen.queryByRole("button", { name: "加载更多（keyset 游标）" })).toBeNull();

    await offline.user.type(screen.getByLabelText("搜索电梯"), "第二");
    expect(units()).toEqual([expect.stringContaining("第二物业")]);
    await offline.user.clear(screen.getByLabelText("搜索电梯"));

    // The server answers again: the screen asks it and the copy's line goes.
    list.mockReset().mockResolvedValue(registryPage([elevator(9, "新物业")], null));
    act(() => networkState.reportUnreachable());
    await act(async () => networkState.reportReached());
    await screen.findByText("新物业");
    expect(units()).toEqual([expect.stringContaining("新物业")]);
    expect(copyLine()).toBeNull();
    expect(list).toHaveBeenCalledTimes(1);
  });

  it("never shows one agent's copy to another, nor a copy for a failure the server answered", async () => {
    SessionStore.set("t", "carol");
    const list = vi
      .spyOn(apiClient, "listElevators")
      .mockResolvedValueOnce(registryPage([elevator(1, "卡萝的物业")], null));
    const first = show("elevators");
    await screen.findByText("卡萝的物业");
    first.unmount();

    SessionStore.set("t", "dave");
    list.mockRejectedValue(unreachable());
    const other = show("elevators");
    expect(await screen.findByText(/电梯资产加载失败/)).toBeInTheDocument();
    expect(screen.queryByText("卡萝的物业")).toBeNull();
    other.unmount();

    SessionStore.set("t", "carol");
    list.mockRejectedValue(new Error("HTTP 500 Internal Server Error"));
    show("elevators");
    await act(async () => undefined);
    expect(screen.queryByText("卡萝的物业")).toBeNull();
    expect(copyLine()).toBeNull();
  });
});

describe("the agencies offline", () => {
  it("show the copied agencies and an opened agency's personnel, each with its time", async () => {
    SessionStore.set("t", "erin");
    const companies = vi
      .spyOn(apiClient, "listDetectionCompanies")
      .mockResolvedValue({ companies: [agency("A", "苏州检测院"), agency("B", "无锡检测所")] });
    const personnel = vi.spyOn(apiClient, "listCompanyPersonnel").mockResolvedValue([inspector]);
    clockAt(1, 3, 16, 0);
    const online = show("inspection");
    await online.user.click(await screen.findByText("苏州检测院"));
    await screen.findByRole("dialog");
    online.unmount();

    clockAt(1, 4, 8, 0);
    companies.mockRejectedValue(unreachable());
    personnel.mockRejectedValue(unreachable());
    const offline = show("inspection");
    await screen.findByText("无锡检测所");
    expect(copyLine()).toBe("数据更新于 01-03 16:00（本机副本）");

    await offline.user.click(screen.getByText("苏州检测院"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("张三")).toBeInTheDocument();
    expect(within(dialog).getByText("数据更新于 01-03 16:00（本机副本）")).toBeInTheDocument();
    await offline.user.keyboard("{Escape}");

    // An agency never opened has no copy: the failure is shown as before.
    await offline.user.click(screen.getByText("无锡检测所"));
    expect(await screen.findByText("检测人员加载失败")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
