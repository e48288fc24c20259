// Browser test of the settings screen: the built UI in headless Chromium
// against vqr-devserver. Each control saves at once and survives a reload,
// the theme reaches the whole UI from the first render, the update button
// reports that a plain browser has no update service, and with a page-side
// stand-in for the desktop shell's updater (handles, an event channel, a
// tampered package) it shows the download progress and the outcome. Takes
// screenshots in both themes.
//
// node e2e/settings.mjs --devserver PATH --dist DIR --api-base URL --out DIR
import assert from "node:assert/strict";
import path from "node:path";
import { auditThemes } from "./lib/audit.mjs";
import { step } from "./lib/harness.mjs";
import { runBrowserScript } from "./lib/workbench.mjs";

const USER = "e2e-settings";
const PASSWORD = "e2e-Settings 1";
const WAIT = { timeout: 20_000 };

/**
 * Stands in for the desktop shell's page interface with only its updater:
 * an offer of `version` whose download sends `chunks` on the page's channel
 * and then either succeeds or fails its signature check.
 */
function installUpdaterStandIn({ version, chunks, tampered }) {
  const channels = new Map();
  let nextChannel = 1;
  const log = [];
  const invoke = async (command, args = {}) => {
    log.push(command === "plugin:resources|close" ? `${command} ${args.rid}` : command);
    switch (command) {
      case "plugin:updater|check":
        return { rid: 1, currentVersion: "0.1.1", version, date: null, body: null };
      case "plugin:updater|download": {
        const send = channels.get(args.onEvent);
        const total = chunks.reduce((a, b) => a + b, 0);
        send({ event: "Started", data: { contentLength: total } });
        for (const chunkLength of chunks) {
          await new Promise((r) => setTimeout(r, 150));
          send({ event: "Progress", data: { chunkLength } });
        }
        send({ event: "Finished" });
        if (tampered) throw "The signature verification failed";
        return 2;
      }
      case "plugin:updater|install":
        return null;
      case "plugin:resources|close":
        return null;
      default:
        throw `command ${command} is not offered here`;
    }
  };
  window.__VQR_UPDATER_LOG__ = log;
  Object.defineProperty(window, "__VQR_SHELL__", {
    configurable: true,
    value: {
      invoke,
      channel(callback) {
        channels.set(nextChannel, callback);
        return nextChannel++;
      },
      unchannel(id) {
        channels.delete(id);
      },
    },
  });
}

await runBrowserScript(import.meta.url, "vqr-ui-settings-", async ({ opts, start }) => {
  const { site, context } = await start({
    user: USER,
    password: PASSWORD,
  });

  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  const shot = (name) => page.screenshot({ path: path.join(opts.out, `${name}.png`) });
  const transitionsDone = () =>
    page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition);
      await Promise.all(transitions.map((a) => a.finished.catch(() => {})));
    });
  const noToasts = () =>
    page.waitForFunction(() => !document.querySelector(".toast-item"), null, WAIT);
  const toast = (text) => page.locator(".toast-message", { hasText: text }).first().waitFor(WAIT);
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("vqr:settings")));
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
  const openSettings = async () => {
    await page.locator("#root button.nav-item", { hasText: "设置" }).click();
    await page.getByRole("heading", { name: "设置", level: 1 }).waitFor(WAIT);
  };
  let reloadedAt = 0;
  const updateButton = page.locator("button.settings-theme-btn", { hasText: /检查更新|检查中…/ });

  await step("log in and open the settings with the defaults", async () => {
    await page.goto(site.url);
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill(PASSWORD);
    await page.getByLabel("密码").press("Enter");
    await page.locator("#root button.nav-item").first().waitFor(WAIT);
    await openSettings();
    assert.equal(await page.getByLabel("启用离线同步").isChecked(), true);
    assert.equal(await page.getByLabel("同步频率（秒）").inputValue(), "30");
    assert.equal(await page.getByLabel("日志级别（CORE_LOG 对应）").inputValue(), "info");
    assert.equal(await page.getByText("v0.1.1").count(), 1);
    assert.equal(await isDark(), false);
    await noToasts();
    await auditThemes(page, opts.out, "settings");
  });

  await step("each card's last row has no bottom border, even with a button after it", async () => {
    const borders = await page
      .locator(".card")
      .evaluateAll((cards) =>
        cards.map((card) =>
          Array.from(
            card.querySelectorAll(".settings-row"),
            (row) => getComputedStyle(row).borderBottomWidth,
          ),
        ),
      );
    assert.deepEqual(borders, [["1px", "0px"], ["0px"], ["0px"], ["1px", "0px"]]);
  });

  await step("each control saves at once with its toast", async () => {
    await page.getByText("启用离线同步").click();
    await toast("离线同步已关闭");
    await page.getByLabel("同步频率（秒）").selectOption("300");
    await toast("已保存（本地）");
    await page.getByLabel("日志级别（CORE_LOG 对应）").selectOption("debug");
    await toast("日志级别：debug");
    await page.getByRole("button", { name: "深色" }).click();
    await toast("已切换深色主题");
    assert.equal(await isDark(), true);
    assert.deepEqual(await stored(), {
      syncEnabled: false,
      syncFreqSec: 300,
      theme: "dark",
      logLevel: "debug",
    });
    assert.equal(
      await page.getByRole("button", { name: "深色" }).getAttribute("data-active"),
      "true",
    );
  });

  await step("the settings and the theme survive a reload", async () => {
    await noToasts();
    await page.reload();
    reloadedAt = Date.now();
    await page.locator("#root button.nav-item").first().waitFor(WAIT);
    await openSettings();
    assert.equal(await isDark(), true);
    assert.equal(await page.getByLabel("启用离线同步").isChecked(), false);
    assert.equal(await page.getByLabel("同步频率（秒）").inputValue(), "300");
    assert.equal(await page.getByLabel("日志级别（CORE_LOG 对应）").inputValue(), "debug");
    await transitionsDone();
    await shot("settings-dark");
  });

  await step("a plain browser has no update service and says so", async () => {
    await updateButton.click();
    await toast("更新检查失败：更新服务仅在桌面应用中可用");
    assert.equal(await updateButton.textContent(), "检查更新");
    assert.equal(await updateButton.isEnabled(), true);
  });

  await step("an offered release downloads with progress and asks for a restart", async () => {
    await noToasts();
    // Let the silent check of the reloaded page pass first, so only the button asks.
    await new Promise((r) => setTimeout(r, Math.max(0, reloadedAt + 6000 - Date.now())));
    await page.evaluate(installUpdaterStandIn, {
      version: "0.2.0",
      chunks: [4000, 4000, 2000],
      tampered: false,
    });
    await updateButton.click();
    assert.equal(await updateButton.textContent(), "检查中…");
    assert.equal(await updateButton.isDisabled(), true);
    await toast("已安装新版本 0.2.0，请重启应用");
    const texts = await page.locator(".toast-message").allTextContents();
    assert.deepEqual(texts, [
      "更新下载中… 0%",
      "更新下载中… 40%",
      "更新下载中… 80%",
      "更新下载中… 100%",
      "已安装新版本 0.2.0，请重启应用",
    ]);
    await shot("settings-update-dark");
    assert.equal(await updateButton.isEnabled(), true);
    const log = await page.evaluate(() => window.__VQR_UPDATER_LOG__);
    assert.deepEqual(log.slice(0, 3), [
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
    ]);
    assert.deepEqual(log.slice(3).sort(), ["plugin:resources|close 1", "plugin:resources|close 2"]);
  });

  await step("a tampered package ends with the failure and installs nothing", async () => {
    await noToasts();
    await page.getByRole("button", { name: "浅色" }).click();
    await toast("已切换浅色主题");
    await noToasts();
    await page.evaluate(installUpdaterStandIn, {
      version: "0.2.0",
      chunks: [500, 500],
      tampered: true,
    });
    await updateButton.click();
    await toast("更新检查失败：新版本未通过签名校验，已停止更新，当前版本保持不变，请联系管理员。");
    await transitionsDone();
    await shot("settings-update-failed-light");
    const log = await page.evaluate(() => window.__VQR_UPDATER_LOG__);
    assert.equal(log.includes("plugin:updater|install"), false);
    assert.equal(await updateButton.isEnabled(), true);
  });

  await step("no uncaught errors in the page", async () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
