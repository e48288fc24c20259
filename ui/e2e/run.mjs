// Browser test of the built UI in headless Chromium against vqr-devserver:
// the build layout, login, the shell and its navigation, every theme, the
// first frame of a stored session, modules that cannot be fetched, and the
// way back to the login screen when the server expires the session.
//
// node e2e/run.mjs --devserver PATH --dist DIR --api-base URL --out DIR
import assert from "node:assert/strict";
import { auditThemes, setTheme as applyTheme } from "./lib/audit.mjs";
import { step } from "./lib/harness.mjs";
import { runBrowserScript } from "./lib/workbench.mjs";
import { checkDistLayout } from "./lib/distLayout.mjs";

const NAV_LABELS = ["业务汇总台账", "电梯台账", "检测机构", "设置"];
const USER = "e2e-agent";
const PASSWORD = "e2e-Pa55 word";
const WAIT = { timeout: 20_000 };
// How long a notice stays (the kit's DEFAULT_TOAST_DURATION_MS).
const NOTICE_MS = 2600;

await runBrowserScript(import.meta.url, "vqr-ui-e2e-", async ({ opts, uiDir, start }) => {
  await step("build output has the host's layout, the login form's files apart", async () => {
    const problems = checkDistLayout(opts.dist, uiDir);
    assert.deepEqual(problems, []);
  });

  const { server, site, context } = await start({
    user: USER,
    password: PASSWORD,
  });
  // Hold back one screen module so its loading text can be seen.
  await context.route(/\/assets\/ElevatorsPage-[^/]+\.js$/, async (route) => {
    await new Promise((r) => setTimeout(r, 600));
    await route.continue();
  });

  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  const setTheme = (dark) => applyTheme(page, dark);
  const loginHeading = page.getByRole("heading", { name: "Qarvel 工作台" });
  const topbar = page.locator(".app-topbar");

  await step(
    "without a session the login screen shows, before the workbench has loaded",
    async () => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      const holdWorkbench = async (route) => {
        await held;
        await route.continue();
      };
      await context.route(/\/assets\/Workbench-[^/]+$/, holdWorkbench);
      await page.goto(site.url);
      await loginHeading.waitFor(WAIT);
      // The document carries the form; the page takes it over a moment later.
      await page.waitForFunction(
        () => performance.getEntriesByName("vqr:first-render").length === 1,
        null,
        WAIT,
      );
      const marks = await page.evaluate(() =>
        performance.getEntriesByType("mark").map((m) => m.name),
      );
      assert.deepEqual(
        marks.filter((name) => name.startsWith("vqr:")),
        ["vqr:module-evaluated", "vqr:render-start", "vqr:first-render"],
      );
      release();
      await context.unroute(/\/assets\/Workbench-[^/]+$/, holdWorkbench);
      await page.waitForFunction(
        () => performance.getEntriesByName("vqr:rest-loaded").length === 1,
        null,
        WAIT,
      );
      assert.equal(await page.title(), "Qarvel 电梯检测工作台");
      assert.equal(await page.getByRole("button", { name: "登 录" }).isDisabled(), true);
      // The first screen takes typing at once.
      assert.equal(await page.evaluate(() => document.activeElement?.id), "login-username");
      await auditThemes(page, opts.out, "login");
    },
  );

  await step("a wrong password is refused with the server's reason", async () => {
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill("wrong");
    await page.getByLabel("密码").press("Enter");
    await page.getByText("登录失败：用户名或密码错误").waitFor(WAIT);
    assert.equal(await page.getByLabel("密码").inputValue(), "wrong");
  });

  await step("a server that cannot be reached is said so, in Chinese", async () => {
    await page.route(/\/api\/auth\/login$/, (route) => route.abort("connectionrefused"));
    await page.getByLabel("密码").press("Enter");
    await page.getByText("登录失败：无法连接服务器，请检查网络后重试").waitFor(WAIT);
    await page.unroute(/\/api\/auth\/login$/);
  });

  await step(
    "logging in keeps the form busy until the workbench is drawn, then opens the shell",
    async () => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      const holdWorkbench = async (route) => {
        await held;
        await route.continue();
      };
      await context.route(/\/assets\/Workbench-[^/]+$/, holdWorkbench);
      await page.reload();
      await page.getByLabel("用户名").fill(`  ${USER} `);
      await page.getByLabel("密码").fill(PASSWORD);
      // When the login notice comes and goes: it must last its own time, not
      // end when the login form gives way to the workbench. (Auditing the
      // busy form in every theme may outlast it on a loaded machine.)
      await page.evaluate((text) => {
        const life = (window.__loginNotice = { shown: null, gone: null });
        new MutationObserver(() => {
          const present = [...document.querySelectorAll(".toast-item")].some((t) =>
            t.textContent.includes(text),
          );
          if (present && life.shown === null) life.shown = performance.now();
          if (!present && life.shown !== null && life.gone === null) {
            life.gone = performance.now();
          }
        }).observe(document.body, { childList: true, subtree: true });
      }, `登录成功（${USER}）`);
      await page.getByRole("button", { name: "登 录" }).click();
      await page.getByText(`登录成功（${USER}）`).waitFor(WAIT);
      const busy = page.getByRole("button", { name: "登录中…" });
      assert.equal(await busy.isDisabled(), true);
      await auditThemes(page, opts.out, "login-busy");
      release();
      await context.unroute(/\/assets\/Workbench-[^/]+$/, holdWorkbench);
      await page.locator(".app-shell").waitFor(WAIT);
      assert.deepEqual(
        (await page.locator(".nav-item").allTextContents()).map((t) => t.slice(1)),
        NAV_LABELS,
      );
      assert.equal(
        await page.locator('.nav-item[data-active="true"]').textContent(),
        "▤业务汇总台账",
      );
      assert.equal(await page.evaluate(() => localStorage.getItem("vqr.auth.username")), USER);
      // Focus went with the form; it lands on the new screen's heading.
      await page.waitForFunction(
        () => document.activeElement?.matches("main h1") && document.activeElement.textContent,
        null,
        WAIT,
      );
      const notice = await page.evaluate(() => window.__loginNotice);
      if (notice.gone !== null) {
        assert.ok(notice.gone - notice.shown >= NOTICE_MS - 100, JSON.stringify(notice));
      }
    },
  );

  await step(
    "a stored session paints the shell's frame with 加载中… from the first frame",
    async () => {
      // Nothing but the document and its boot script: the frame is the document's own.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      const hold = async (route) => {
        await held;
        await route.continue();
      };
      const scripts = /\/assets\/(index|Workbench)-[^/]+\.js$/;
      await context.route(scripts, hold);
      await page.goto(site.url, { waitUntil: "domcontentloaded" });
      const frame = page.locator(".app-shell");
      await frame.waitFor(WAIT);
      assert.equal(await frame.getByRole("status").textContent(), "加载中…");
      assert.equal(await page.locator(".login-view").isVisible(), false);
      await auditThemes(page, opts.out, "first-frame-session");
      release();
      await context.unroute(scripts, hold);
      await page.getByRole("heading", { name: "业务汇总台账", level: 1 }).waitFor(WAIT);
      assert.equal(await page.locator("#boot-shell").count(), 0);
      assert.equal(await page.locator(".app-shell").count(), 1);
    },
  );

  await step("a workbench module that cannot be fetched is shown with a retry", async () => {
    const fail = (route) => route.abort("failed");
    await context.route(/\/assets\/Workbench-[^/]+\.js$/, fail);
    await page.reload();
    const heading = page.getByRole("heading", { name: "工作台未能加载" });
    await heading.waitFor(WAIT);
    assert.equal(await page.locator(".app-shell").count(), 1);
    await page.waitForFunction(() => document.activeElement?.textContent === "工作台未能加载");
    await auditThemes(page, opts.out, "workbench-failed");
    await context.unroute(/\/assets\/Workbench-[^/]+\.js$/, fail);
    await page.locator(".module-failure").getByRole("button", { name: "重试" }).click();
    await page.getByRole("heading", { name: "业务汇总台账", level: 1 }).waitFor(WAIT);
    await page.getByRole("button", { name: "退出登录" }).waitFor(WAIT);
  });

  await step(
    "a screen module that cannot be fetched fails in its place, and a retry loads it",
    async () => {
      const fail = (route) => route.abort("failed");
      await context.route(/\/assets\/InspectionPage-[^/]+\.js$/, fail);
      // A page that has not fetched the screen yet, neither for a visit nor in idle time.
      await page.reload();
      await page.getByRole("heading", { name: "业务汇总台账", level: 1 }).waitFor(WAIT);
      await page.locator(".nav-item", { hasText: "检测机构" }).click();
      const heading = page.getByRole("heading", { name: "「检测机构」未能加载" });
      await heading.waitFor(WAIT);
      await auditThemes(page, opts.out, "screen-failed");
      await context.unroute(/\/assets\/InspectionPage-[^/]+\.js$/, fail);
      await page.locator(".module-failure").getByRole("button", { name: "重试" }).click();
      await page.getByRole("heading", { name: "检测机构", level: 1 }).waitFor(WAIT);
      await page.locator(".nav-item", { hasText: "业务汇总台账" }).click();
    },
  );

  await step(
    "navigating shows each screen at once: the workbench fetched them while idle",
    async () => {
      const loading = page.locator("[data-screen-loading]");
      await page.waitForFunction(
        () =>
          ["ElevatorsPage-", "SettingsPanel-"].every((chunk) =>
            performance.getEntriesByType("resource").some((entry) => entry.name.includes(chunk)),
          ),
        null,
        WAIT,
      );
      await page.evaluate(() => {
        window.__sawScreenLoading = false;
        new MutationObserver(() => {
          if (document.querySelector("[data-screen-loading]")) window.__sawScreenLoading = true;
        }).observe(document.body, { subtree: true, childList: true });
      });
      for (const label of ["电梯台账", "检测机构", "设置", "业务汇总台账", "电梯台账"]) {
        const entry = page.locator(".nav-item", { hasText: label });
        await entry.click();
        await loading.waitFor({ ...WAIT, state: "detached" });
        assert.equal(await topbar.locator("div").first().textContent(), label);
        assert.equal(await entry.getAttribute("data-active"), "true");
        assert.equal(await page.locator('.nav-item[data-active="true"]').count(), 1);
        assert.ok((await page.locator(".app-main").innerText()).trim().length > 0);
      }
      assert.equal(await page.evaluate(() => window.__sawScreenLoading), false);
      await page.locator(".nav-item", { hasText: "业务汇总台账" }).click();
    },
  );

  await step("the shell in every theme", async () => {
    await page.waitForFunction(() => !document.querySelector(".toast-item"), null, WAIT);
    await auditThemes(page, opts.out, "shell");
    await setTheme(true);
    // The minifier may rewrite colour notation, so compare what the browser computes.
    const primaryIs = (literal) =>
      page.evaluate((color) => {
        const probe = (value) => {
          const el = document.createElement("span");
          el.style.color = value;
          document.body.append(el);
          const computed = getComputedStyle(el).color;
          el.remove();
          return computed;
        };
        return probe("var(--primary)") === probe(color);
      }, literal);
    assert.equal(await primaryIs("hsl(149 93% 39%)"), true, "dark primary");
    await setTheme(false);
    assert.equal(await primaryIs("hsl(156 90% 19%)"), true, "light primary");
  });

  await step("an expired session returns to the login screen", async () => {
    await server.admin("/admin/expire-tokens");
    await page.reload();
    await loginHeading.waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("vqr.auth.token")), null);
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill(PASSWORD);
    await page.getByLabel("密码").press("Enter");
    await page.locator("#root button.nav-item").first().waitFor(WAIT);
  });

  await step("退出登录 with edits waiting asks first, then ends the session", async () => {
    await page.getByRole("button", { name: "退出登录" }).click();
    // The preview's queue starts with its sample edits, none of them synced.
    const question = page.getByRole("dialog", { name: "退出登录" });
    await question.waitFor(WAIT);
    assert.match(
      await question.locator(".dialog-description").innerText(),
      /^还有 \d+ 条修改尚未同步，退出后将在您下次登录时继续同步。仍要退出？$/,
    );
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "取消");
    await auditThemes(page, opts.out, "log-out");
    await question.getByRole("button", { name: "取消" }).click();
    await question.waitFor({ ...WAIT, state: "detached" });
    assert.notEqual(await page.evaluate(() => localStorage.getItem("vqr.auth.token")), null);
    await page.getByRole("button", { name: "退出登录" }).click();
    await question.getByRole("button", { name: "退出登录" }).click();
    await loginHeading.waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "login-username");
    assert.equal(await page.evaluate(() => localStorage.getItem("vqr.auth.token")), null);
    await page.reload();
    await loginHeading.waitFor(WAIT);
    // The document's own frame for a stored session may still be there,
    // hidden, until the page has started; the page draws no shell.
    assert.equal(await page.locator("#root .app-shell").count(), 0);
  });

  await step("no uncaught errors in the page", async () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
