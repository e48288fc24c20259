import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

// Whole root renders with module loads: slow on a busy machine, not stuck.
vi.setConfig({ testTimeout: 30_000 });

/**
 * What the network does to the next fetches of a module: let them through,
 * fail them while it is down, or hold them until a gate opens.
 */
const net = vi.hoisted(() => ({
  workbenchDown: false,
  workbenchGate: null as Promise<void> | null,
  elevatorsDown: false,
}));

function failedFetch(): never {
  throw new TypeError("Failed to fetch dynamically imported module");
}

function gate() {
  let open = () => {};
  const opened = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { opened, open };
}

// Every test starts a page afresh, with module fetches that go as `net` says:
// the root keeps the workbench module it loaded, and a module graph is kept
// whole, mocks included.
async function freshRoot() {
  vi.resetModules();
  vi.doMock("../core/app/Workbench", async (importActual) => {
    if (net.workbenchDown) failedFetch();
    if (net.workbenchGate) await net.workbenchGate;
    return importActual();
  });
  vi.doMock("../screens/elevators/ElevatorsPage", () => {
    if (net.elevatorsDown) failedFetch();
    return { default: () => <h1>电梯台账</h1> };
  });
  vi.doMock("../screens/ledger/LedgerPage", () => ({ default: () => <h1>业务汇总台账</h1> }));
  vi.doMock("../screens/inspection/InspectionPage", () => ({ default: () => <h1>检测机构</h1> }));
  vi.doMock("../screens/settings/SettingsPanel", () => ({ default: () => <h1>设置</h1> }));

  const [{ AppRoot }, api] = await Promise.all([
    import("../core/app/AppRoot"),
    import("../core/api"),
  ]);
  return { AppRoot, ...api };
}

beforeEach(() => {
  Object.assign(net, { workbenchDown: false, workbenchGate: null, elevatorsDown: false });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

async function logIn(user: ReturnType<typeof userEvent.setup>) {
  await user.type(screen.getByLabelText("用户名"), "alice");
  await user.type(screen.getByLabelText("密码"), "pw{Enter}");
}

describe("a module that cannot be loaded", () => {
  it("the workbench fails inside the shell's frame, keeps the toasts, and loads on a retry", async () => {
    const { AppRoot, apiClient } = await freshRoot();
    net.workbenchDown = true;
    vi.spyOn(apiClient, "login").mockResolvedValue();
    const user = userEvent.setup();
    render(<AppRoot />);
    await logIn(user);

    const failure = (await screen.findByText("工作台未能加载")).closest<HTMLElement>(
      "[role=alert]",
    );
    expect(document.querySelector(".app-shell")).toContainElement(failure);
    expect(screen.getByText("登录成功（alice）")).toBeInTheDocument();
    // Focus went with the form: it is on the failure's heading.
    expect(screen.getByRole("heading", { name: "工作台未能加载" })).toHaveFocus();

    net.workbenchDown = false;
    await user.click(screen.getByRole("button", { name: "重试" }));
    expect(await screen.findByRole("button", { name: "退出登录" })).toBeInTheDocument();
    expect(await screen.findByRole("heading", { name: "业务汇总台账" })).toBeInTheDocument();
    expect(screen.queryByText("工作台未能加载")).toBeNull();
  });

  it("with a stored session, the failure offers the way back to the login form", async () => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    net.workbenchDown = true;
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByText("工作台未能加载");
    await user.click(screen.getByRole("button", { name: "退出登录" }));
    expect(SessionStore.get()).toBeNull();
    expect(screen.getByLabelText("用户名")).toHaveFocus();
  });

  it("a screen fails in its own place, the shell stays usable, and a retry imports it afresh", async () => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    net.elevatorsDown = true;
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    await user.click(screen.getByRole("button", { name: "电梯台账" }));

    const main = screen.getByRole("main");
    const heading = await within(main).findByRole("heading", { name: "「电梯台账」未能加载" });
    const failure = heading.closest<HTMLElement>("[role=alert]")!;
    expect(screen.getByRole("navigation", { name: "主导航" })).toBeInTheDocument();
    net.elevatorsDown = false;
    await user.click(within(failure).getByRole("button", { name: "重试" }));
    expect(await within(main).findByRole("heading", { name: "电梯台账" })).toBeInTheDocument();

    // The failure of one screen is not carried to another.
    net.elevatorsDown = true;
    await user.click(screen.getByRole("button", { name: "检测机构" }));
    expect(await within(main).findByRole("heading", { name: "检测机构" })).toBeInTheDocument();
  });
});

describe("the screens' modules", () => {
  it("are fetched while the workbench is idle, so a first visit shows the screen at once", async () => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    await act(() => new Promise((resolve) => setTimeout(resolve, 400)));

    const main = screen.getByRole("main");
    for (const label of ["电梯台账", "检测机构", "设置"]) {
      await user.click(screen.getByRole("button", { name: label }));
      expect(within(main).getByRole("heading", { name: label })).toBeInTheDocument();
      expect(within(main).queryByText("加载中…")).toBeNull();
    }
  });
});

describe("while the workbench loads", () => {
  it("the login form stays busy, sends no second login, then gives focus to the screen's heading", async () => {
    const { AppRoot, apiClient } = await freshRoot();
    const slow = gate();
    net.workbenchGate = slow.opened;
    const login = vi.spyOn(apiClient, "login").mockResolvedValue();
    const user = userEvent.setup();
    render(<AppRoot />);
    await logIn(user);

    await screen.findByText("登录成功（alice）");
    const button = screen.getByRole("button", { name: "登录中…" });
    expect(button).toBeDisabled();
    await user.type(screen.getByLabelText("密码"), "{Enter}");
    expect(login).toHaveBeenCalledTimes(1);

    await act(async () => slow.open());
    const heading = await screen.findByRole("heading", { name: "业务汇总台账" });
    await waitFor(() => expect(heading).toHaveFocus());
    expect(screen.getAllByText("登录成功（alice）")).toHaveLength(1);
  });

  it("a stored session shows the shell's frame with 加载中… from the first render", async () => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    const slow = gate();
    net.workbenchGate = slow.opened;
    render(<AppRoot />);
    const shell = document.querySelector(".app-shell");
    expect(shell).not.toBeNull();
    expect(within(shell as HTMLElement).getByRole("status")).toHaveTextContent("加载中…");
    expect(screen.queryByLabelText("用户名")).toBeNull();

    await act(async () => slow.open());
    const heading = await screen.findByRole("heading", { name: "业务汇总台账" });
    await waitFor(() => expect(heading).toHaveFocus());
  });
});

describe("focus on a change of screen", () => {
  it.each<[string, (user: ReturnType<typeof userEvent.setup>) => Promise<void>, boolean]>([
    [
      "退出登录",
      async (user) => {
        await user.click(screen.getByRole("button", { name: "退出登录" }));
        // The preview's queue has edits waiting: the agent confirms.
        const question = screen.getByRole("dialog", { name: "退出登录" });
        await user.click(within(question).getByRole("button", { name: "退出登录" }));
      },
      false,
    ],
    [
      "a 401",
      async () => {
        const { UNAUTHORIZED_EVENT } = await import("../core/api");
        act(() => {
          window.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
        });
      },
      true,
    ],
  ])("after %s, the login form's user name has it", async (_name, leave, expired) => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    await user.click(screen.getByRole("button", { name: "设置" }));
    await leave(user);
    expect(screen.getByLabelText("用户名")).toHaveFocus();
    // Only an expired session is explained; a log-out is the agent's own doing.
    expect(screen.queryByText("登录已过期，请重新登录") !== null).toBe(expired);
  });

  it("navigating keeps focus on the navigation entry", async () => {
    const { AppRoot, SessionStore } = await freshRoot();
    SessionStore.set("token", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    const entry = screen.getByRole("button", { name: "检测机构" });
    await user.click(entry);
    await screen.findByRole("heading", { name: "检测机构" });
    expect(entry).toHaveFocus();
  });
});
