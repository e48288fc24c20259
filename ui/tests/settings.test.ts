import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SETTINGS,
  NO_UPDATE_SERVICE_TEXT,
  SETTINGS_KEY,
  UPDATE_FAILURE_TEXTS,
  applyStoredTheme,
  applyTheme,
  checkForUpdate,
  classifyUpdateFailure,
  createProgressMapper,
  downloadAndInstallUpdate,
  firstPaintGate,
  loadSettings,
  saveSettings,
  scheduleUpdateCheck,
  startSyncTimer,
  useStartupTasks,
  type DownloadEvent,
  type UpdateFailureKind,
  type UpdateService,
  type UpdateStep,
} from "../core/settings";
import { downloadEvents, installFakeShell } from "./settingsFakes";

afterEach(() => {
  vi.useRealTimers();
  document.documentElement.classList.remove("dark");
});

describe("loadSettings", () => {
  const defaults = { syncEnabled: true, syncFreqSec: 30, theme: "light", logLevel: "info" };
  it.each([
    ["nothing stored", null, defaults],
    ["only a theme", '{"theme":"dark"}', { ...defaults, theme: "dark" }],
    ["text that is not JSON", "{theme:", defaults],
    ["JSON that is no object", "[1,2]", defaults],
    ["JSON null", "null", defaults],
    [
      "unknown and unvalidated members",
      '{"syncFreqSec":"7","extra":1}',
      { ...defaults, syncFreqSec: "7", extra: 1 },
    ],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(SETTINGS_KEY, stored);
    expect(loadSettings()).toEqual(expected);
  });

  it("yields a fresh copy of the defaults when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const loaded = loadSettings();
    expect(loaded).toEqual(DEFAULT_SETTINGS);
    loaded.theme = "dark";
    expect(DEFAULT_SETTINGS.theme).toBe("light");
  });

  it("reads back what saveSettings stored, and a storage failure reaches the caller", () => {
    const settings = { ...DEFAULT_SETTINGS, syncFreqSec: 300, logLevel: "debug" as const };
    saveSettings(settings);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual(settings);
    expect(loadSettings()).toEqual(settings);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => saveSettings(DEFAULT_SETTINGS)).toThrow("full");
  });
});

it("applyTheme sets one theme class at a time, none for light or an unknown theme", () => {
  const root = document.documentElement;
  const classes = () => ["dark", "contrast"].filter((name) => root.classList.contains(name));
  applyTheme("dark");
  expect(classes()).toEqual(["dark"]);
  applyTheme("contrast");
  expect(classes()).toEqual(["contrast"]);
  applyTheme("light");
  expect(classes()).toEqual([]);
  applyTheme("contrast");
  applyTheme("purple");
  expect(classes()).toEqual([]);
});

describe("createProgressMapper", () => {
  const run = (events: unknown[]) => {
    const map = createProgressMapper();
    return events.map((e) => map(e as DownloadEvent));
  };
  it.each([
    [
      "2000 bytes in chunks of 500",
      downloadEvents(2000, [500, 500, 500, 500]),
      [0, 25, 50, 75, 100, 100],
    ],
    ["rounded to the nearest whole number", downloadEvents(3, [1, 1, 1]), [0, 33, 67, 100, 100]],
    ["more bytes than announced stay at 100", downloadEvents(100, [60, 60]), [0, 60, 100, 100]],
    ["no announced size", downloadEvents(null, [10, 10]), [0, undefined, undefined, 100]],
    ["an announced size of zero", downloadEvents(0, [10]), [0, undefined, 100]],
    ["an unknown event", [{ event: "Paused" }], [undefined]],
  ])("%s", (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });

  it("keeps each download's total to itself", () => {
    const first = createProgressMapper();
    first({ event: "Started", data: { contentLength: 100 } });
    first({ event: "Progress", data: { chunkLength: 50 } });
    const second = createProgressMapper();
    second({ event: "Started", data: { contentLength: 100 } });
    expect(second({ event: "Progress", data: { chunkLength: 10 } })).toBe(10);
  });
});

/** An update service whose steps the test scripts. */
function fakeService(parts: Partial<UpdateService> = {}) {
  const service = {
    check: vi.fn(async () => ({ version: "0.2.0" })),
    download: vi.fn(async (_offer: unknown, onEvent: (e: DownloadEvent) => void) => {
      for (const e of downloadEvents(200, [100, 100])) onEvent(e as DownloadEvent);
      return "bytes";
    }),
    install: vi.fn(async () => {}),
    release: vi.fn(async () => {}),
    ...parts,
  };
  return service;
}

describe("downloadAndInstallUpdate", () => {
  it("downloads with progress, installs the downloaded bytes and releases the handles", async () => {
    const service = fakeService();
    const progress: number[] = [];
    const result = await downloadAndInstallUpdate((p) => progress.push(p), service);
    expect(result).toEqual({ available: true, version: "0.2.0", installed: true });
    expect(progress).toEqual([0, 50, 100, 100]);
    expect(service.install).toHaveBeenCalledWith({ version: "0.2.0" }, "bytes");
    expect(service.release).toHaveBeenCalledWith({ version: "0.2.0" }, "bytes");
  });

  it("reports no update without an error", async () => {
    const service = fakeService({ check: vi.fn(async () => null) });
    expect(await downloadAndInstallUpdate(undefined, service)).toEqual({ available: false });
    expect(service.download).not.toHaveBeenCalled();
  });

  it.each([
    [
      "check",
      {
        check: vi.fn(() => Promise.reject("Could not fetch a valid release JSON from the remote")),
      },
      "Could not fetch a valid release JSON from the remote",
      "check",
    ],
    [
      "download",
      { download: vi.fn(() => Promise.reject("The signature verification failed")) },
      "The signature verification failed",
      "untrusted",
    ],
    [
      "install",
      { install: vi.fn(() => Promise.reject(new Error("Failed to move the new app into place"))) },
      "Failed to move the new app into place",
      "install",
    ],
  ])("a failed %s ends with its text and nothing after it", async (_step, parts, text, failure) => {
    const service = fakeService(parts as Partial<UpdateService>);
    const result = await downloadAndInstallUpdate(() => {}, service);
    expect(result).toEqual({ available: false, error: text, failure });
    if (_step !== "install") expect(service.install).not.toHaveBeenCalled();
  });

  it("drives the shell's updater: channel, handles, install and release", async () => {
    const shell = installFakeShell({ offer: "0.2.0", events: downloadEvents(2000, [500, 1500]) });
    const progress: number[] = [];
    const result = await downloadAndInstallUpdate((p) => progress.push(p));
    expect(result).toEqual({ available: true, version: "0.2.0", installed: true });
    expect(progress).toEqual([0, 25, 100, 100]);
    const download = shell.calls.find((c) => c.command === "plugin:updater|download")!;
    expect(download.args).toEqual({ rid: 1, onEvent: expect.any(Number) });
    expect(shell.calls.find((c) => c.command === "plugin:updater|install")!.args).toEqual({
      updateRid: 1,
      bytesRid: 2,
    });
    await vi.waitFor(() => expect(shell.open.size).toBe(0));
    expect(shell.channels.size).toBe(0);
  });

  it("a failed shell download releases the offer and never installs", async () => {
    const shell = installFakeShell({
      offer: "0.2.0",
      downloadError: "The signature verification failed",
    });
    expect(await downloadAndInstallUpdate()).toEqual({
      available: false,
      error: "The signature verification failed",
      failure: "untrusted",
    });
    expect(shell.commands()).not.toContain("plugin:updater|install");
    await vi.waitFor(() => expect(shell.open.size).toBe(0));
    expect(shell.channels.size).toBe(0);
  });

  it("outside the desktop shell fails with a clear text", async () => {
    const unavailable = { available: false, error: NO_UPDATE_SERVICE_TEXT, failure: "no-service" };
    expect(await downloadAndInstallUpdate()).toEqual(unavailable);
    expect(await checkForUpdate()).toEqual(unavailable);
  });
});

// The updater's own texts, as it words them, by the step that met them.
describe("classifyUpdateFailure", () => {
  it.each<[UpdateStep, string, UpdateFailureKind]>([
    ["check", NO_UPDATE_SERVICE_TEXT, "no-service"],
    [
      "check",
      "this installation is updated by the system's package manager; install new versions with it (for example apt)",
      "package-manager",
    ],
    [
      "check",
      "The public key could not be decoded, please check if it is a valid base64 string. Reason: x",
      "not-configured",
    ],
    ["check", "Could not fetch a valid release JSON from the remote", "check"],
    ["check", "failed to deserialize update response: missing field `version`", "check"],
    ["check", "Command plugin:updater|check not found", "check"],
    ["download", "Download request failed with status: 503", "download"],
    ["download", "The signature verification failed", "untrusted"],
    [
      "download",
      "The signature was created with a different key than the one provided",
      "untrusted",
    ],
    ["install", "the package is signed for linux-aarch64, not linux-x86_64", "untrusted"],
    ["install", "Authentication failed or was cancelled", "denied"],
    ["install", "Failed to move the new app into place", "install"],
    [
      "install",
      "the bundle folder /opt/x holds entries that are not the bundle's own: y",
      "install",
    ],
  ])("%s: %s", (step, text, kind) => {
    expect(classifyUpdateFailure(step, text)).toBe(kind);
    expect(UPDATE_FAILURE_TEXTS[kind]).toMatch(/^[^A-Za-z]*(apt[^A-Za-z]*)?$/);
  });
});

describe("checkForUpdate and the silent check", () => {
  afterEach(() => {
    delete window.__VQR_INSTALL__;
  });

  it("a package manager's installation is never checked", async () => {
    vi.useFakeTimers();
    try {
      window.__VQR_INSTALL__ = { updates: "package-manager" };
      const service = fakeService();
      scheduleUpdateCheck(service, 10);
      await vi.advanceTimersByTimeAsync(100);
      expect(service.check).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports the offered version and releases the offer", async () => {
    const shell = installFakeShell({ offer: "1.0.0-rc.1" });
    expect(await checkForUpdate()).toEqual({ available: true, version: "1.0.0-rc.1" });
    await vi.waitFor(() => expect(shell.open.size).toBe(0));
  });

  it("runs once after 5000 ms and only writes a console entry for an offer", async () => {
    vi.useFakeTimers();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const service = fakeService();
    scheduleUpdateCheck(service);
    await vi.advanceTimersByTimeAsync(4999);
    expect(service.check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(service.check).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("[updater] 发现新版本:", "0.2.0", "（设置面板可手动更新）");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(service.check).toHaveBeenCalledTimes(1);
    expect(service.download).not.toHaveBeenCalled();
  });

  it.each([
    ["no update", vi.fn(async () => null)],
    ["a failure", vi.fn(() => Promise.reject("no network"))],
  ])("stays silent on %s", async (_name, check) => {
    vi.useFakeTimers();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    scheduleUpdateCheck(fakeService({ check }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(check).toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it("the returned function cancels a check that has not run", async () => {
    vi.useFakeTimers();
    const service = fakeService();
    const cancel = scheduleUpdateCheck(service);
    await vi.advanceTimersByTimeAsync(4000);
    cancel();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(service.check).not.toHaveBeenCalled();
  });
});

describe("the periodic sync timer", () => {
  const store = (parts: object) =>
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...DEFAULT_SETTINGS, ...parts }));

  it.each([
    ["every 10 s", { syncFreqSec: 10 }, 60_000, 6],
    ["every 30 s by default", {}, 60_000, 2],
    ["not at all when switched off", { syncEnabled: false }, 600_000, 0],
    ["not at all for a stored text instead of true", { syncEnabled: "false" }, 600_000, 0],
    ["every 30 s for a frequency that is no positive number", { syncFreqSec: 0 }, 60_000, 2],
    ["every 30 s for a frequency stored as text", { syncFreqSec: "abc" }, 60_000, 2],
  ])("runs %s", async (_name, parts, elapsed, runs) => {
    vi.useFakeTimers();
    store(parts);
    const runSync = vi.fn(async () => ({}));
    const stop = startSyncTimer(runSync);
    await vi.advanceTimersByTimeAsync(elapsed);
    expect(runSync).toHaveBeenCalledTimes(runs);
    stop();
    await vi.advanceTimersByTimeAsync(elapsed);
    expect(runSync).toHaveBeenCalledTimes(runs);
  });

  it("ignores failed runs and keeps going", async () => {
    vi.useFakeTimers();
    store({ syncFreqSec: 10 });
    const runSync = vi
      .fn<() => Promise<unknown>>()
      .mockRejectedValueOnce(new Error("offline"))
      .mockImplementationOnce(() => {
        throw new Error("sync threw");
      })
      .mockResolvedValue({});
    const stop = startSyncTimer(runSync);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(runSync).toHaveBeenCalledTimes(3);
    stop();
  });

  it("the root's tasks wait for the first paint, then check once and re-arm on login changes", async () => {
    vi.useFakeTimers();
    store({ syncFreqSec: 10 });
    const shell = installFakeShell({ offer: null });
    const checks = () => shell.commands().filter((command) => command === "plugin:updater|check");
    const paint = manualFrames();
    const runSync = vi.fn(async () => ({}));
    const { rerender, unmount } = renderHook(
      ({ loggedIn }) => useStartupTasks(loggedIn, runSync, paint.gate),
      { initialProps: { loggedIn: false } },
    );
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(runSync).not.toHaveBeenCalled();
    expect(checks()).toHaveLength(0);

    await act(async () => paint.frames(2));
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(runSync).toHaveBeenCalledTimes(2);
    expect(checks()).toHaveLength(1);

    // A new frequency waits for the next change of the logged-in state.
    store({ syncFreqSec: 60 });
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(runSync).toHaveBeenCalledTimes(3);
    rerender({ loggedIn: true });
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(runSync).toHaveBeenCalledTimes(3);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(runSync).toHaveBeenCalledTimes(4);

    unmount();
    await act(() => vi.advanceTimersByTimeAsync(600_000));
    expect(runSync).toHaveBeenCalledTimes(4);
    expect(checks()).toHaveLength(1);
  });

  it("a root that goes away before the first paint starts nothing", async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({ offer: null });
    const paint = manualFrames();
    const runSync = vi.fn(async () => ({}));
    const { unmount } = renderHook(() => useStartupTasks(false, runSync, paint.gate));
    unmount();
    await act(async () => paint.frames(2));
    await act(() => vi.advanceTimersByTimeAsync(600_000));
    expect(runSync).not.toHaveBeenCalled();
    expect(shell.commands()).toEqual([]);
  });

  it("applyStoredTheme applies the stored theme at once", () => {
    store({ theme: "dark" });
    applyStoredTheme();
    expect(document.documentElement).toHaveClass("dark");
  });
});

/** Animation frames the test draws by hand, and a first-paint gate over them. */
function manualFrames() {
  let queued: (() => void)[] = [];
  const gate = firstPaintGate((callback) => void queued.push(callback), NO_FALLBACK_MS);
  return {
    gate,
    frames(count: number) {
      for (let i = 0; i < count; i++) {
        const due = queued;
        queued = [];
        for (const callback of due) callback();
      }
    },
  };
}

// Far beyond any time a test lets pass, so only frames open the gate.
const NO_FALLBACK_MS = 24 * 3600 * 1000;

describe("firstPaintGate", () => {
  it("opens after the second frame; later tasks run without frames, dropped ones never", async () => {
    const paint = manualFrames();
    const order: string[] = [];
    paint.gate(() => order.push("first"));
    const drop = paint.gate(() => order.push("dropped"));
    paint.gate(() => order.push("second"));
    drop();
    paint.frames(1);
    await Promise.resolve();
    expect(order).toEqual([]);
    paint.frames(1);
    await vi.waitFor(() => expect(order).toEqual(["first", "second"]));
    paint.gate(() => order.push("later"));
    await vi.waitFor(() => expect(order).toEqual(["first", "second", "later"]));
  });

  it("opens after its fallback time when the page draws no frame", async () => {
    vi.useFakeTimers();
    const task = vi.fn();
    firstPaintGate(() => {}, 1000)(task);
    await vi.advanceTimersByTimeAsync(999);
    expect(task).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(task).toHaveBeenCalledTimes(1);
  });
});
