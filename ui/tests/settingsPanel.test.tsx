import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SETTINGS, SETTINGS_KEY, type UiSettings } from "../core/settings";
import { nativeSyncBridge } from "../core/sync";
import { ToastCenter } from "../kit";
import SettingsPanel from "../screens/settings/SettingsPanel";
import { deferredGate, downloadEvents, installFakeShell } from "./settingsFakes";
import packageJson from "../package.json";

const packageVersion = packageJson.version;

vi.setConfig({ testTimeout: 30_000 });

let setConfig: ReturnType<typeof vi.spyOn>;
let setLogLevel: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  setConfig = vi.spyOn(nativeSyncBridge, "setConfig").mockResolvedValue();
  setLogLevel = vi.spyOn(nativeSyncBridge, "setLogLevel").mockResolvedValue();
});

afterEach(() => {
  document.documentElement.classList.remove("dark");
});

function renderPanel(stored?: Partial<UiSettings> & Record<string, unknown>) {
  if (stored)
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...DEFAULT_SETTINGS, ...stored }));
  render(
    <ToastCenter>
      <SettingsPanel />
    </ToastCenter>,
  );
  return userEvent.setup();
}

const stored = () => JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "null") as UiSettings;
const toastTexts = () =>
  Array.from(document.querySelectorAll(".toast-message"), (el) => el.textContent);

describe("SettingsPanel saves", () => {
  it("shows the four cards and the stored values", () => {
    renderPanel({ syncFreqSec: 60, logLevel: "warn", theme: "dark" });
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("设置");
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual([
      "离线同步",
      "外观",
      "日志",
      "软件更新",
    ]);
    expect(screen.getByLabelText("启用离线同步")).toBeChecked();
    expect(screen.getByLabelText("同步频率（秒）")).toHaveValue("60");
    expect(screen.getByLabelText("日志级别（CORE_LOG 对应）")).toHaveValue("warn");
    expect(screen.getByRole("button", { name: "深色" })).toHaveAttribute("data-active", "true");
    expect(screen.getByRole("button", { name: "浅色" })).toHaveAttribute("data-active", "false");
    expect(document.documentElement).toHaveClass("dark");
    expect(
      Array.from(
        screen.getByLabelText("同步频率（秒）").querySelectorAll("option"),
        (o) => o.textContent,
      ),
    ).toEqual(["10s", "30s", "60s", "300s"]);
  });

  const versionRow = () => screen.getByText("当前版本").nextElementSibling;
  it.each<[string, (() => Promise<unknown>) | null, string]>([
    ["a plain browser shows the build's version", null, `v${packageVersion}`],
    ["the shell shows the host's running version", async () => "0.2.0", "v0.2.0"],
    [
      "a host that cannot say leaves the build's version",
      async () => {
        throw "Command plugin:app|version not found";
      },
      `v${packageVersion}`,
    ],
  ])("%s", async (_case, answer, shown) => {
    if (answer) {
      window.__VQR_SHELL__ = {
        invoke: vi.fn(async (command: string) => {
          if (command !== "plugin:app|version") throw `unexpected ${command}`;
          return answer();
        }),
      };
    }
    renderPanel();
    if (answer) expect(versionRow()).toHaveTextContent("…");
    await waitFor(() => expect(versionRow()).toHaveTextContent(shown));
    expect(versionRow()).toHaveClass("tnum");
  });

  // The host reads its version once at its start: a later visit draws what it
  // said with the screen, where a host that could not say is asked again.
  it.each<[string, () => Promise<unknown>, string, number]>([
    [
      "a version the host gave is shown at once on the next visit",
      async () => "0.2.0",
      "v0.2.0",
      1,
    ],
    [
      "a host that could not say is asked again on the next visit",
      async () => {
        throw "Command plugin:app|version not found";
      },
      "…",
      2,
    ],
  ])("%s", async (_case, answer, shownAtOnce, asked) => {
    const invoke = vi.fn(async (command: string) => {
      if (command !== "plugin:app|version") throw `unexpected ${command}`;
      return answer();
    });
    window.__VQR_SHELL__ = { invoke };
    renderPanel();
    await waitFor(() => expect(invoke).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(versionRow()).not.toHaveTextContent("…"));
    cleanup();
    renderPanel();
    expect(versionRow()).toHaveTextContent(shownAtOnce);
    await waitFor(() => expect(versionRow()).not.toHaveTextContent("…"));
    expect(invoke).toHaveBeenCalledTimes(asked);
  });

  it("switching the sync off stores it, tells the host everything and says so", async () => {
    const user = renderPanel();
    await user.click(screen.getByText("启用离线同步"));
    expect(screen.getByLabelText("启用离线同步")).not.toBeChecked();
    expect(stored().syncEnabled).toBe(false);
    expect(setConfig).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, syncEnabled: false });
    expect(setLogLevel).not.toHaveBeenCalled();
    expect(await screen.findByText("离线同步已关闭")).toBeInTheDocument();
    await user.click(screen.getByLabelText("启用离线同步"));
    expect(await screen.findByText("离线同步已开启")).toBeInTheDocument();
    expect(stored().syncEnabled).toBe(true);
  });

  it("a frequency is stored as a number", async () => {
    const user = renderPanel();
    await user.selectOptions(screen.getByLabelText("同步频率（秒）"), "300s");
    expect(stored().syncFreqSec).toBe(300);
    expect(setConfig).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, syncFreqSec: 300 });
    expect(await screen.findByText("已保存（本地）")).toBeInTheDocument();
  });

  it("a theme applies at once, and pressing it again saves and says so again", async () => {
    const user = renderPanel();
    await user.click(screen.getByRole("button", { name: "深色" }));
    expect(document.documentElement).toHaveClass("dark");
    expect(stored().theme).toBe("dark");
    expect(setConfig).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, theme: "dark" });
    await user.click(screen.getByRole("button", { name: "深色" }));
    expect(screen.getAllByText("已切换深色主题")).toHaveLength(2);
    expect(setConfig).toHaveBeenCalledTimes(2);
    await user.click(screen.getByRole("button", { name: "浅色" }));
    expect(document.documentElement).not.toHaveClass("dark");
    expect(await screen.findByText("已切换浅色主题")).toBeInTheDocument();
  });

  it("offers the high-contrast theme, and the pressed button says which theme is in force", async () => {
    const user = renderPanel();
    const pressed = () =>
      screen.getAllByRole("button", { pressed: true }).map((button) => button.textContent);
    expect(pressed()).toEqual(["浅色"]);
    await user.click(screen.getByRole("button", { name: "高对比度" }));
    expect(document.documentElement).toHaveClass("contrast");
    expect(document.documentElement).not.toHaveClass("dark");
    expect(stored().theme).toBe("contrast");
    expect(setConfig).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, theme: "contrast" });
    expect(await screen.findByText("已切换高对比度主题")).toBeInTheDocument();
    expect(pressed()).toEqual(["高对比度"]);
    expect(screen.getByRole("button", { name: "深色" })).toHaveAttribute("aria-pressed", "false");
  });

  it("a log level reaches the host at once", async () => {
    const user = renderPanel();
    await user.selectOptions(screen.getByLabelText("日志级别（CORE_LOG 对应）"), "debug");
    expect(setLogLevel).toHaveBeenCalledWith("debug");
    expect(setConfig).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, logLevel: "debug" });
    expect(stored().logLevel).toBe("debug");
    expect(await screen.findByText("日志级别：debug")).toBeInTheDocument();
  });

  it("an unlisted stored frequency stays as it is until another is picked", async () => {
    const user = renderPanel({ syncFreqSec: 45 });
    expect(screen.getByLabelText("同步频率（秒）")).toHaveValue("10");
    await user.click(screen.getByRole("button", { name: "浅色" }));
    expect(stored().syncFreqSec).toBe(45);
  });

  it("host failures stay silent; a storage failure is reported and the choice still shows", async () => {
    setConfig.mockRejectedValue("host gone");
    setLogLevel.mockRejectedValue("host gone");
    const user = renderPanel();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota exceeded", "QuotaExceededError");
    });
    await user.selectOptions(screen.getByLabelText("日志级别（CORE_LOG 对应）"), "error");
    expect(await screen.findByText("设置未能保存到本地：quota exceeded")).toBeInTheDocument();
    expect(screen.queryByText("日志级别：error")).not.toBeInTheDocument();
    expect(screen.getByLabelText("日志级别（CORE_LOG 对应）")).toHaveValue("error");
    expect(setLogLevel).toHaveBeenCalledWith("error");
  });
});

describe("SettingsPanel update button", () => {
  const tenths = Array.from({ length: 11 }, (_, i) => `更新下载中… ${i * 10}%`);
  const withoutFinished = (events: unknown[]) => events.slice(0, -1);
  it.each<[string, unknown[], string[]]>([
    [
      "a few chunks",
      downloadEvents(1000, [400, 600]),
      ["更新下载中… 0%", "更新下载中… 40%", "更新下载中… 100%"],
    ],
    ["a chunk per byte", downloadEvents(1000, Array<number>(1000).fill(1)), tenths],
    ["no announced size", downloadEvents(null, [400, 600]), ["更新下载中… 0%", "更新下载中… 100%"]],
    [
      "the closing event lost short of 100%",
      withoutFinished(downloadEvents(1000, [500, 470])),
      ["更新下载中… 0%", "更新下载中… 50%", "更新下载中… 97%", "更新下载中… 100%"],
    ],
  ])("downloads with progress toasts and asks for a restart (%s)", async (_, events, progress) => {
    const gate = deferredGate();
    const shell = installFakeShell({
      offer: "0.2.0",
      events,
      downloadGate: gate.promise,
    });
    const user = renderPanel();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    const busy = screen.getByRole("button", { name: "检查中…" });
    expect(busy).toBeDisabled();
    await user.click(busy);
    gate.open();
    expect(await screen.findByText("已安装新版本 0.2.0，请重启应用")).toBeInTheDocument();
    expect(toastTexts()).toEqual([...progress, "已安装新版本 0.2.0，请重启应用"]);
    expect(shell.commands().filter((c) => c === "plugin:updater|check")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "检查更新" })).toBeEnabled();
  });

  it.each([
    [{ offer: null }, "当前已是最新版本"],
    [
      { offer: null, checkError: "Could not fetch a valid release JSON from the remote" },
      "更新检查失败：无法获取更新信息，请检查网络后重试；如仍失败，请联系管理员。",
    ],
    [
      { offer: "0.2.0", downloadError: "Download request failed with status: 503" },
      "更新检查失败：新版本下载失败，请检查网络后重试。",
    ],
    [
      { offer: "0.2.0", downloadError: "The signature verification failed" },
      "更新检查失败：新版本未通过签名校验，已停止更新，当前版本保持不变，请联系管理员。",
    ],
    [
      { offer: "0.2.0", installError: "Authentication failed or was cancelled" },
      "更新检查失败：未获得管理员授权，新版本未安装；如需更新，请重试并在系统弹出的窗口中授权。",
    ],
    [
      { offer: "0.2.0", installError: "Failed to move the new app into place" },
      "更新检查失败：新版本未能安装，当前版本保持不变；请稍后重试，如仍失败请联系管理员。",
    ],
  ])("ends with the outcome's toast (%o)", async (options, text) => {
    const shell = installFakeShell(options);
    const user = renderPanel();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("button", { name: "检查更新" })).toBeEnabled());
    if (options.offer === null) expect(shell.commands()).not.toContain("plugin:updater|download");
  });

  it("outside the desktop shell the check fails with a clear text", async () => {
    const user = renderPanel();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    expect(
      await screen.findByText("更新检查失败：更新服务仅在桌面应用中可用，请在桌面应用中检查更新。"),
    ).toBeInTheDocument();
  });

  it("a package manager's installation offers no check, says who updates it and keeps the version", async () => {
    const shell = installFakeShell({ offer: "0.2.0" });
    window.__VQR_INSTALL__ = { updates: "package-manager" };
    try {
      renderPanel();
      expect(
        screen.getByText(
          "本机的工作台由系统的软件包管理器安装和更新，新版本随系统更新（例如 apt）提供，无需在此检查。",
        ),
      ).toBeInTheDocument();
      expect(screen.queryByRole("button", { name: "检查更新" })).toBeNull();
      expect(screen.queryByText("启动 5s 后静默检查")).toBeNull();
      expect(screen.getByText("当前版本")).toBeInTheDocument();
      expect(await screen.findByText(`v${packageVersion}`)).toBeInTheDocument();
      expect(shell.commands()).not.toContain("plugin:updater|check");
    } finally {
      delete window.__VQR_INSTALL__;
    }
  });

  it("a check keeps running when the screen is left, and a new screen cannot start another", async () => {
    const gate = deferredGate();
    const shell = installFakeShell({ offer: "0.2.0", downloadGate: gate.promise });
    const user = renderPanel();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    const { unmount } = render(
      <ToastCenter>
        <SettingsPanel />
      </ToastCenter>,
    );
    expect(screen.getAllByRole("button", { name: "检查中…" })).toHaveLength(2);
    unmount();
    gate.open();
    expect(await screen.findByText("已安装新版本 0.2.0，请重启应用")).toBeInTheDocument();
    expect(shell.commands().filter((c) => c === "plugin:updater|check")).toHaveLength(1);
  });
});
