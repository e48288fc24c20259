// Browser test of the elevator registry and the inspection agencies screens:
// the built UI in headless Chromium against vqr-devserver. Pages through the
// registry, searches, opens the detail dialog on each tab, opens an agency's
// inspectors and one agency without any, and takes screenshots in both themes.
//
// node e2e/screens.mjs --devserver PATH --dist DIR --api-base URL --out DIR
import assert from "node:assert/strict";
import { auditThemes } from "./lib/audit.mjs";
import { step } from "./lib/harness.mjs";
import { runBrowserScript } from "./lib/workbench.mjs";

const USER = "e2e-screens";
const PASSWORD = "e2e-Screens 1";
const WAIT = { timeout: 20_000 };

const grouped = (text) => Number(text.replaceAll(",", ""));

await runBrowserScript(import.meta.url, "vqr-ui-screens-", async ({ opts, start }) => {
  const { site, context } = await start({
    user: USER,
    password: PASSWORD,
  });

  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  const elevatorRequests = [];
  page.on("request", (req) => {
    const url = new URL(req.url());
    if (url.pathname === "/api/assets/elevators") elevatorRequests.push(url.searchParams);
  });
  const noToasts = () =>
    page.waitForFunction(() => !document.querySelector(".toast-item"), null, WAIT);
  // Both themes of what is on screen now, without passing notices, checked by axe.
  const shotBothThemes = async (name) => {
    await noToasts();
    await auditThemes(page, opts.out, name);
  };
  const rows = page.locator(".table tbody tr");
  const dialog = page.getByRole("dialog");
  const more = page.getByRole("button", { name: "加载更多（keyset 游标）" });
  const summary = (label) =>
    page.locator(".summary-card", { hasText: label }).locator(".tnum").textContent();
  const tabRows = () =>
    dialog
      .locator('[role="tabpanel"] > div > *')
      .evaluateAll((els) =>
        els.map((el) =>
          el.children.length ? Array.from(el.children, (c) => c.textContent) : [el.textContent],
        ),
      );

  await step("log in", async () => {
    await page.goto(site.url);
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill(PASSWORD);
    await page.getByLabel("密码").press("Enter");
    await page.locator("#root button.nav-item").first().waitFor(WAIT);
  });

  const firstDevices = [];
  await step("the registry loads two elevators and pages on with the cursor", async () => {
    await page.locator(".nav-item", { hasText: "电梯台账" }).click();
    await page.getByRole("heading", { name: "电梯台账", level: 1 }).waitFor(WAIT);
    await more.waitFor(WAIT);
    assert.equal(await rows.count(), 2);
    assert.equal(await summary("台账电梯"), "1,297,261");
    firstDevices.push(
      ...(await rows.locator("td:nth-child(2) > div:first-child").allTextContents()),
    );
    for (const want of [4, 6, 8]) {
      await more.click();
      await page.waitForFunction(
        (n) => document.querySelectorAll(".table tbody tr").length === n,
        want,
        WAIT,
      );
    }
    const devices = await rows.locator("td:nth-child(2) > div:first-child").allTextContents();
    assert.deepEqual(devices.slice(0, 2), firstDevices);
    assert.equal(new Set(devices).size, 8);
    assert.equal(await summary("台账电梯"), "1,297,261");
    assert.ok(elevatorRequests.length >= 4);
    for (const [i, params] of elevatorRequests.entries()) {
      assert.equal(params.get("pageSize"), "2");
      assert.equal(params.has("cursor"), i > 0);
      assert.equal(params.has("q"), false);
    }
    await page.locator(".app-main").evaluate((main) => main.scrollTo(0, 0));
    await shotBothThemes("elevators");
  });

  await step("a failed next page keeps the list and can be tried again", async () => {
    await page.route(/\/api\/assets\/elevators\?.*cursor=/, (route) => route.abort(), { times: 1 });
    await more.click();
    await page.getByText("加载下一页失败").waitFor(WAIT);
    assert.equal(await rows.count(), 8);
    await more.click();
    await page.waitForFunction(
      () => document.querySelectorAll(".table tbody tr").length === 10,
      null,
      WAIT,
    );
  });

  await step("search narrows the loaded elevators and the summary follows", async () => {
    const target = rows.nth(6);
    const device = await target.locator("td:nth-child(2) > div:first-child").textContent();
    const phones = await target.locator("td:nth-child(8)").textContent();
    const search = page.getByPlaceholder("搜索设备号 / 注册代码 / 使用单位…");
    await search.fill(device.toLowerCase());
    await page.waitForFunction(
      () => document.querySelectorAll(".table tbody tr").length === 1,
      null,
      WAIT,
    );
    assert.equal(await summary("电话关联数"), phones.replace(" 个", ""));
    await search.fill("   ");
    await page.waitForFunction(
      () => document.querySelectorAll(".table tbody tr").length === 10,
      null,
      WAIT,
    );
  });

  await step("the detail dialog shows its three tabs and closes with Escape", async () => {
    const row = rows.nth(1);
    const device = await row.locator("td:nth-child(2) > div:first-child").textContent();
    await row.click();
    await dialog.waitFor(WAIT);
    assert.match(
      await dialog.locator(".dialog-description").textContent(),
      new RegExp(`^${device} · .+ · 年检费 ¥[\\d,]+\\.\\d\\d$`),
    );
    assert.equal(await dialog.getByRole("tab", { selected: true }).textContent(), "基本信息");
    const labels = async () => (await tabRows()).map((r) => r[0]);
    assert.deepEqual(await labels(), [
      "注册代码",
      "使用登记证",
      "安装年月",
      "下次检验",
      "限速器确认日期(125%)",
      "维保单位",
      "维保员 / 电话",
    ]);
    await shotBothThemes("elevator-basic");
    await dialog.getByRole("tab", { name: "核心参数" }).click();
    assert.deepEqual(await labels(), [
      "额定载重",
      "额定速度",
      "层/站",
      "提升高度",
      "规格载荷(原始JSON键)",
      "维保周期",
    ]);
    for (const [, value] of (await tabRows()).slice(0, 4)) {
      assert.match(value, /^(-|[\d.]+ (kg|m\/s|层|m))$/);
    }
    await shotBothThemes("elevator-spec");
    await dialog.getByRole("tab", { name: "组织与联系人" }).click();
    assert.ok((await tabRows()).length > 0);
    await shotBothThemes("elevator-org");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
    assert.equal(await row.evaluate((el) => el === document.activeElement), true);
    await row.click();
    assert.equal(await dialog.getByRole("tab", { selected: true }).textContent(), "基本信息");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
  });

  const companyRows = page.locator(".table tbody tr");
  await step("the agencies are ordered by device count, largest first", async () => {
    await page.locator(".nav-item", { hasText: "检测机构" }).click();
    await page.getByRole("heading", { name: "检测机构", level: 1 }).waitFor(WAIT);
    await companyRows.first().waitFor(WAIT);
    const counts = (await companyRows.locator("td:nth-child(3)").allTextContents()).map(grouped);
    assert.ok(counts.length > 10);
    assert.deepEqual(
      counts,
      [...counts].sort((a, b) => b - a),
    );
    assert.ok((await companyRows.locator("td:nth-child(3)").allTextContents()).includes("12,000"));
    for (const rate of await companyRows.locator("td:nth-child(6)").allTextContents()) {
      assert.match(rate, /^\d{1,3}%$/);
    }
    await shotBothThemes("agencies");
  });

  await step(
    "an agency's inspectors open with their certificates and close with Escape",
    async () => {
      const row = companyRows.filter({ has: page.locator(".badge-tone-success") }).first();
      const name = await row.locator("td:first-child > div:first-child").textContent();
      await row.click();
      await dialog.waitFor(WAIT);
      assert.equal(await dialog.getByRole("heading").textContent(), name);
      assert.match(
        await dialog.locator(".dialog-description").textContent(),
        /^机构检测人员及资质证书（GET \/api\/detection\/companies\/SC\d+-\d\d\/personnel）$/,
      );
      await dialog.locator(".card").first().waitFor(WAIT);
      assert.match(
        await dialog.locator(".card").first().textContent(),
        /执业有效期 \d{4}-\d\d-\d\d ~ \d{4}-\d\d-\d\d/,
      );
      await shotBothThemes("personnel");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached", ...WAIT });
    },
  );

  await step("an agency without inspectors shows the empty note", async () => {
    const row = companyRows.filter({ hasText: "仅目录" }).first();
    await row.click();
    await dialog.getByText("该机构暂无公开检测人员数据。").waitFor(WAIT);
    await shotBothThemes("personnel-empty");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
  });

  await step("search finds agencies by city or credit code, ignoring case", async () => {
    const search = page.getByPlaceholder("搜索机构名称 / 统一信用代码…");
    const all = await companyRows.count();
    const city = await companyRows.nth(3).locator("td:nth-child(2)").textContent();
    await search.fill(` ${city} `);
    await page.waitForFunction(
      (n) => document.querySelectorAll(".table tbody tr").length < n,
      all,
      WAIT,
    );
    for (const shown of await companyRows.locator("td:nth-child(2)").allTextContents()) {
      assert.equal(shown, city);
    }
    await search.fill("");
    const code = await companyRows.nth(1).locator("td:first-child .mono").textContent();
    const needle = code.slice(-6).toLowerCase();
    await search.fill(needle);
    await page.waitForFunction(
      (n) => document.querySelectorAll(".table tbody tr").length < n,
      all,
      WAIT,
    );
    for (const text of await companyRows.allTextContents()) {
      assert.ok(text.toLowerCase().includes(needle), `${text} lacks ${needle}`);
    }
    await search.fill("   ");
    await page.waitForFunction(
      (n) => document.querySelectorAll(".table tbody tr").length === n,
      all,
      WAIT,
    );
  });

  await step("offline, both screens show the agent's copy and say when it was taken", async () => {
    const note = page.locator("[data-local-copy]");
    const noteText = /^数据更新于 \d\d-\d\d \d\d:\d\d（本机副本）$/;
    const down = /\/api\//;
    await page.route(down, (route) => route.abort("connectionrefused"));
    await page.locator(".nav-item", { hasText: "电梯台账" }).click();
    await note.waitFor(WAIT);
    assert.match(await note.textContent(), noteText);
    // Every elevator loaded before is there, and the search runs over them.
    assert.equal(await rows.count(), 10);
    const search = page.getByPlaceholder("搜索设备号 / 注册代码 / 使用单位…");
    await search.fill(firstDevices[1].toLowerCase());
    await page.waitForFunction(
      () => document.querySelectorAll(".table tbody tr").length === 1,
      null,
      WAIT,
    );
    await search.fill("");
    await shotBothThemes("elevators-copy");

    await page.locator(".nav-item", { hasText: "检测机构" }).click();
    await page.getByRole("heading", { name: "检测机构", level: 1 }).waitFor(WAIT);
    await note.waitFor(WAIT);
    assert.ok((await companyRows.count()) > 3);
    await companyRows.filter({ hasText: "仅目录" }).first().click();
    await dialog.getByText("该机构暂无公开检测人员数据。").waitFor(WAIT);
    assert.match(await dialog.locator("[data-local-copy]").textContent(), noteText);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });

    // The server answers again: the probe finds it and the screen reloads itself.
    await page.unroute(down);
    await note.waitFor({ state: "detached", timeout: 30_000 });
    assert.ok((await companyRows.count()) > 3);
  });

  await step("no uncaught errors in the page", async () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
