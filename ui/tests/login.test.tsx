import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  apiClient,
  HttpStatusError,
  RefusedError,
  SessionStore,
  UNAUTHORIZED_EVENT,
  UnauthorizedError,
} from "../core/api";
import { AppRoot } from "../core/app/AppRoot";
import { loginDiagnostic, loginFailureText } from "../core/app/loginError";
import { LoginScreen } from "../core/app/LoginScreen";
import { syncCoordinator } from "../core/sync";
import { ToastCenter } from "../kit";

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

function renderLogin() {
  const onLoggedIn = vi.fn();
  render(
    <ToastCenter>
      <LoginScreen onLoggedIn={onLoggedIn} />
    </ToastCenter>,
  );
  return {
    onLoggedIn,
    user: userEvent.setup(),
    name: screen.getByLabelText("用户名"),
    password: screen.getByLabelText("密码"),
    button: screen.getByRole("button", { name: /登 录|登录中…/ }),
  };
}

/** A login whose outcome the test decides later. */
function pendingLogin() {
  let settle: { resolve: () => void; reject: (err: unknown) => void } | undefined;
  const spy = vi.spyOn(apiClient, "login").mockImplementation(
    () =>
      new Promise<void>((resolve, reject) => {
        settle = { resolve, reject };
      }),
  );
  return { spy, settle: () => settle! };
}

describe("LoginScreen", () => {
  it("shows its texts and enables the button only with a name and a password", async () => {
    const { user, name, password, button } = renderLogin();
    expect(screen.getByRole("heading", { name: "Qarvel 工作台" })).toBeInTheDocument();
    expect(screen.getByText("电梯检测 SaaS · 请登录后进入")).toHaveClass("dialog-description");
    expect(name).toHaveAttribute("placeholder", "坐席账号");
    expect(password).toHaveAttribute("placeholder", "••••••");
    expect(password).toHaveAttribute("type", "password");
    expect(button).toHaveTextContent("登 录");
    expect(button).toBeDisabled();
    await user.type(name, "   ");
    await user.type(password, "x");
    expect(button).toBeDisabled();
    await user.type(name, "a");
    expect(button).toBeEnabled();
  });

  it("trims the name, keeps the password, greets and opens the workbench", async () => {
    const { spy, settle } = pendingLogin();
    const { user, name, password, button, onLoggedIn } = renderLogin();
    await user.type(name, "  alice  ");
    await user.type(password, " p w ");
    await user.click(button);
    expect(spy).toHaveBeenCalledWith("alice", " p w ");
    expect(button).toHaveTextContent("登录中…");
    expect(button).toBeDisabled();
    await act(async () => settle().resolve());
    expect(onLoggedIn).toHaveBeenCalledTimes(1);
    expect(screen.getByText("登录成功（alice）")).toBeInTheDocument();
    // Busy until the workbench takes the form's place: no second login.
    expect(button).toHaveTextContent("登录中…");
    await user.type(password, "{Enter}");
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it("Enter in the password field sends one login, and nothing with an empty field", async () => {
    const { spy, settle } = pendingLogin();
    const { user, name, password } = renderLogin();
    await user.type(password, "{Enter}");
    await user.type(name, "  ");
    await user.type(password, "pw{Enter}");
    await user.clear(password);
    await user.type(name, "bob{Enter}");
    expect(spy).not.toHaveBeenCalled();
    await user.type(password, "pw{Enter}{Enter}");
    await user.click(screen.getByRole("button", { name: "登录中…" }));
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy).toHaveBeenCalledWith("bob", "pw");
    await act(async () => settle().reject(new Error("down")));
    await user.type(password, "{Enter}");
    expect(spy).toHaveBeenCalledTimes(2);
  });

  it("keeps the form on failure, shows the error toast and logs one entry", async () => {
    vi.spyOn(apiClient, "login").mockRejectedValue(
      new TypeError("error sending request", { cause: "Couldn't connect to server" }),
    );
    const { user, name, password, button, onLoggedIn } = renderLogin();
    await user.type(name, " alice ");
    await user.type(password, "secret");
    await user.click(button);
    expect(
      await screen.findByText("登录失败：无法连接服务器，请检查网络后重试", {
        selector: ".toast-message",
      }),
    ).toBeInTheDocument();
    expect(onLoggedIn).not.toHaveBeenCalled();
    expect(name).toHaveValue(" alice ");
    expect(password).toHaveValue("secret");
    expect(button).toBeEnabled();
    // The platform's own words go to the log, not to the agent.
    expect(consoleError).toHaveBeenCalledWith("[login] 登录失败", {
      ts: expect.stringMatching(/Z$/),
      username: "alice",
      errMsg: "TypeError: error sending request cause=Couldn't connect to server",
      env: "browser",
    });
  });
});

describe("login failure texts", () => {
  it.each<[string, unknown, string]>([
    ["a refused connection", new TypeError("Failed to fetch"), "无法连接服务器，请检查网络后重试"],
    ["the bridge's refusal text", "connection refused", "无法连接服务器，请检查网络后重试"],
    ["a 503", new HttpStatusError(503, "Service Unavailable"), "无法连接服务器，请检查网络后重试"],
    ["a 502", new HttpStatusError(502, "Bad Gateway"), "无法连接服务器，请检查网络后重试"],
    ["the server's refusal", new RefusedError("用户名或密码错误"), "用户名或密码错误"],
    ["a refusal without a reason", new RefusedError(null), "服务端返回错误"],
    ["a 401", new UnauthorizedError(), "未登录或会话过期（401）"],
    [
      "a 500",
      new HttpStatusError(500, "Internal Server Error"),
      "服务器暂时无法处理登录（状态码 500），请稍后重试",
    ],
    [
      "a body that is not JSON",
      new SyntaxError("Unexpected token <"),
      "服务器的答复无法识别，请稍后重试",
    ],
    ["a reply without a token", new Error("登录响应缺少令牌"), "服务器的答复无法识别，请稍后重试"],
  ])("%s", async (_case, err, text) => {
    expect(loginFailureText(err)).toBe(text);
    expect(text).not.toMatch(/[A-Za-z]{2,}/);
    vi.spyOn(apiClient, "login").mockRejectedValue(err);
    const { user, name, password } = renderLogin();
    await user.type(name, "alice");
    await user.type(password, "pw{Enter}");
    expect(
      await screen.findByText(`登录失败：${text}`, { selector: ".toast-message" }),
    ).toBeInTheDocument();
  });
});

describe("loginDiagnostic", () => {
  const nameless = new Error("m");
  nameless.name = "";
  const cyclic: Record<string, unknown> = { name: "X" };
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ["an Error", new TypeError("Failed to fetch"), "TypeError: Failed to fetch"],
    ["an Error without a name", nameless, "Error: m"],
    ["an Error with a cause", new Error("a", { cause: 5 }), "Error: a cause=5"],
    ["a thrown text", "断网了", "断网了"],
    [
      "a plain object",
      { name: "Net", message: "down", code: 3 },
      'Net: down keys=name,message,code raw={"name":"Net","message":"down","code":3}',
    ],
    ["an object without name", { code: 3 }, 'NetworkError keys=code raw={"code":3}'],
    ["an empty object", {}, "网络错误"],
    ["nothing", undefined, "网络错误"],
    ["a cyclic object", cyclic, "[object Object]"],
  ])("%s", (_name, err, text) => {
    expect(loginDiagnostic(err)).toBe(text);
  });
});

// The root is tested with stand-in screens: the real ones talk to the server
// and are tested on their own.
vi.mock("../screens/ledger/LedgerPage", () => ({ default: () => <h1>业务汇总台账</h1> }));
vi.mock("../screens/elevators/ElevatorsPage", () => ({ default: () => <h1>电梯台账</h1> }));
vi.mock("../screens/inspection/InspectionPage", () => ({ default: () => <h1>检测机构</h1> }));
vi.mock("../screens/settings/SettingsPanel", () => ({ default: () => <h1>设置</h1> }));

describe("AppRoot", () => {
  it("with no stored token shows the login screen", () => {
    render(<AppRoot />);
    expect(screen.getByRole("heading", { name: "Qarvel 工作台" })).toBeInTheDocument();
    expect(document.querySelector(".app-shell")).toBeNull();
  });

  it("with a stored token shows the shell, navigates, and returns to login on a 401", async () => {
    SessionStore.set("stale", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("button", { name: "退出登录" });
    const nav = screen.getAllByRole("button").filter((b) => b.classList.contains("nav-item"));
    expect(nav.map((b) => b.textContent)).toEqual([
      "▤业务汇总台账",
      "⬢电梯台账",
      "✓检测机构",
      "⚙设置",
    ]);
    expect(nav[0]).toHaveAttribute("data-active", "true");
    expect(nav[0].firstElementChild).toHaveAttribute("aria-hidden", "true");
    expect(await screen.findByRole("heading", { name: "业务汇总台账" })).toBeInTheDocument();

    await user.click(nav[2]);
    expect(nav[2]).toHaveAttribute("data-active", "true");
    expect(nav[0]).toHaveAttribute("data-active", "false");
    expect(document.querySelector(".app-topbar")).toHaveTextContent("检测机构");
    expect(await screen.findByRole("heading", { name: "检测机构", level: 1 })).toBeInTheDocument();
    expect(screen.getByText(/ · 阶段1 壳$/)).toHaveClass("cell-secondary", "mono");

    act(() => {
      window.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
    });
    expect(screen.getByRole("heading", { name: "Qarvel 工作台" })).toBeInTheDocument();

    // The page survives a logout and a new login.
    vi.spyOn(apiClient, "login").mockResolvedValue();
    await user.type(screen.getByLabelText("用户名"), "alice");
    await user.type(screen.getByLabelText("密码"), "pw{Enter}");
    await waitFor(() =>
      expect(document.querySelector(".app-topbar")).toHaveTextContent("检测机构"),
    );
    expect(screen.getByText("登录成功（alice）")).toBeInTheDocument();
  });

  it("退出登录 with edits waiting asks first, and leaves as a 401 does once confirmed", async () => {
    SessionStore.set("token-1", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    expect(document.querySelector(".app-topbar")).toHaveTextContent("坐席 alice");

    // The preview's queue holds one pending, one conflicting and one stuck edit.
    const logOut = screen.getByRole("button", { name: "退出登录" });
    await user.click(logOut);
    const question = screen.getByRole("dialog", { name: "退出登录" });
    expect(question).toHaveAccessibleDescription(
      "还有 3 条修改尚未同步，退出后将在您下次登录时继续同步。仍要退出？",
    );
    expect(within(question).getByRole("button", { name: "取消" })).toHaveFocus();
    await user.click(within(question).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(SessionStore.get()).toBe("token-1");
    expect(logOut).toHaveFocus();

    await user.click(logOut);
    await user.keyboard("{Escape}");
    expect(SessionStore.get()).toBe("token-1");

    await user.click(logOut);
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "退出登录" }));
    expect(screen.getByRole("heading", { name: "Qarvel 工作台" })).toBeInTheDocument();
    expect(SessionStore.get()).toBeNull();
    expect(document.querySelector(".app-shell")).toBeNull();
    expect(screen.getByLabelText("用户名")).toHaveFocus();
  });

  it("退出登录 with nothing waiting leaves at once", async () => {
    const empty = { ...syncCoordinator.view(), pendingCount: 0, conflictOps: [], stuckCount: 0 };
    vi.spyOn(syncCoordinator, "subscribe").mockImplementation((listener) => {
      listener(empty);
      return () => undefined;
    });
    vi.spyOn(syncCoordinator, "view").mockReturnValue(empty);
    SessionStore.set("token-1", "alice");
    const user = userEvent.setup();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "业务汇总台账" });
    await user.click(screen.getByRole("button", { name: "退出登录" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(SessionStore.get()).toBeNull();
  });
});
