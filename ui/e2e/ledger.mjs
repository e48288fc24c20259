// Browser test of offline-safe ledger editing: the built UI in headless
// Chromium against vqr-devserver, whose test-admin routes take the API down,
// bring it back and change rows behind the agent's back.
//
// node e2e/ledger.mjs --devserver PATH --dist DIR --api-base URL --out DIR
import assert from "node:assert/strict";
import { auditThemes } from "./lib/audit.mjs";
import { step } from "./lib/harness.mjs";
import { runBrowserScript } from "./lib/workbench.mjs";

const USER = "ledger-agent";
const PASSWORD = "ledger-Pa55 word";
const WAIT = { timeout: 20_000 };
// The banner's auto-sync ticks every 30 s.
const SYNC_WAIT = { timeout: 45_000 };
const ROW1 = { id: "01JLEDGER0001", company: "南京金鼎物业管理有限公司" };
const ROW3 = { id: "01JLEDGER0003", company: "无锡鸿泰商业管理有限公司" };

await runBrowserScript(import.meta.url, "vqr-ledger-e2e-", async ({ opts, start }) => {
  const { server, site, context } = await start({
    user: USER,
    password: PASSWORD,
    viewport: { width: 1440, height: 900 },
  });

  // The root's periodic replay would commit the queue silently; this test follows the banner's sync.
  await context.addInitScript(() =>
    localStorage.setItem("vqr:settings", JSON.stringify({ syncEnabled: false })),
  );
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  // Both themes of what is on screen, checked by axe.
  const shot = (name) => auditThemes(page, opts.out, name);
  const toast = (text) => page.locator(".toast-item", { hasText: text });
  const banner = page.locator(".banner");
  const sheet = page.locator(".sheet-content");
  const apiMode = (mode) => server.admin("/admin/api", { mode });

  /** The row as the server holds it now, read with the agent's token. */
  async function serverRow(id) {
    const token = await page.evaluate(() => localStorage.getItem("vqr.auth.token"));
    let cursor = "";
    for (;;) {
      const res = await fetch(`${server.apiUrl}/api/ledger/rows?pageSize=50${cursor}`, {
        headers: { Authorization: `Bearer ${token}` },
      });
      const { data } = await res.json();
      const found = data.rows.find((r) => r.id === id);
      if (found) return found;
      if (!data.meta?.nextCursor) throw new Error(`row ${id} not on the server`);
      cursor = `&cursor=${encodeURIComponent(data.meta.nextCursor)}`;
    }
  }

  /** Types a value into a field of the open edit sheet and leaves the field. */
  async function saveField(label, value) {
    const input = sheet.getByLabel(label, { exact: true });
    await input.fill(value);
    await input.press("Tab");
  }

  async function openRow(company) {
    await page.locator(".table tbody tr", { hasText: company }).first().click();
    await sheet.getByRole("heading", { name: company }).waitFor(WAIT);
  }

  async function closeSheet() {
    await page.keyboard.press("Escape");
    await sheet.waitFor({ ...WAIT, state: "detached" });
  }

  await step("log in; the ledger shows its first page of two rows", async () => {
    await page.goto(site.url);
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill(PASSWORD);
    await page.getByLabel("密码").press("Enter");
    await page.getByRole("heading", { name: "业务汇总台账", level: 1 }).waitFor(WAIT);
    await page.getByRole("button", { name: "加载更多（keyset 游标）" }).waitFor(WAIT);
    assert.equal(await page.locator(".table tbody tr").count(), 2);
    assert.equal((await page.locator(".table thead th").allTextContents()).length, 13);
    await page.getByRole("button", { name: "加载更多（keyset 游标）" }).click();
    await page.locator(".table tbody tr").nth(3).waitFor(WAIT);
  });

  await step(
    "Tab reaches a row, Enter opens its panel, Escape gives the row its focus back",
    async () => {
      const rows = page.locator(".table tbody tr");
      const id = await rows.first().getAttribute("data-row-id");
      const company = await rows.first().locator("td:nth-child(2) > div:first-child").textContent();
      const focusedRow = () =>
        page.evaluate(
          () => document.activeElement?.closest("tr")?.getAttribute("data-row-id") ?? null,
        );
      await page.getByRole("button", { name: "＋ 新增业务" }).focus();
      await page.keyboard.press("Tab");
      assert.equal(await focusedRow(), id);
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: company }).waitFor(WAIT);
      await shot("ledger-sheet");
      await page.keyboard.press("Escape");
      await sheet.waitFor({ ...WAIT, state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TR");
      assert.equal(await focusedRow(), id);
    },
  );

  await step("an edit is saved online", async () => {
    await openRow(ROW1.company);
    await saveField("甲方联系人", "王建华（在线）");
    await toast("已保存（在线直写）").first().waitFor(WAIT);
    assert.equal((await serverRow(ROW1.id)).owner, "王建华（在线）");
  });

  await step("with the API down, edits are queued and a second field joins the first", async () => {
    await apiMode("unavailable");
    await saveField("备注", "离线备注一");
    await toast("网络不可用，修改已暂存待同步").first().waitFor(WAIT);
    await toast("台账加载失败（Velmo 未起/数据路由 501），展示本地合并缓存").first().waitFor(WAIT);
    // The row now waits in the queue, so the next field joins that edit
    // instead of going to the server around it.
    await saveField("维保人员", "离线人员二");
    await toast("本行已有待同步的修改，此修改已一并暂存").first().waitFor(WAIT);
    await banner.waitFor(WAIT);
    // The start-up samples hold an edit set aside for the agent.
    assert.match(await banner.textContent(), /有 1 条修改需要处理/);
    const row = page.locator(".table tbody tr", { hasText: ROW1.company });
    await row.getByText("待同步").waitFor(WAIT);
    await row.getByText("离线人员二").waitFor(WAIT);
    await closeSheet();
    // The picture of the banner without the passing notices over the table.
    await page.waitForFunction(() => !document.querySelector(".toast-item"), null, WAIT);
    await shot("ledger-offline");
  });

  await step("with the API back, the banner's sync commits both fields", async () => {
    await apiMode("normal");
    await toast("已同步 2 条修改").waitFor(SYNC_WAIT);
    const row = await serverRow(ROW1.id);
    assert.equal(row.owner, "王建华（在线）");
    assert.equal(row.note, "离线备注一");
    assert.equal(row.maintenancePerson, "离线人员二");
  });

  await step("rows changed on the server meanwhile become conflicts", async () => {
    await page.getByRole("button", { name: "刷新" }).click();
    await page.getByRole("button", { name: "加载更多（keyset 游标）" }).click();
    await page.locator(".table tbody tr", { hasText: ROW3.company }).waitFor(WAIT);
    await apiMode("unavailable");
    // Only the field the agent changed is saved; the row shows it once it is
    // queued, and only then may the API come back.
    await openRow(ROW1.company);
    await saveField("业务员", "离线业务员一");
    const row1 = page.locator(".table tbody tr", { hasText: ROW1.company });
    await row1.getByText("离线业务员一").waitFor(WAIT);
    await closeSheet();
    await openRow(ROW3.company);
    await saveField("业务员", "离线业务员三");
    const row3 = page.locator(".table tbody tr", { hasText: ROW3.company });
    await row3.getByText("离线业务员三").waitFor(WAIT);
    await row3.getByText("待同步").waitFor(WAIT);
    await closeSheet();
    await server.admin("/admin/bump", { id: ROW1.id, field: "owner", value: "服务器改一" });
    await server.admin("/admin/bump", { id: ROW3.id, field: "owner", value: "服务器改三" });
    await apiMode("normal");
    await toast("有 3 条数据需要确认").waitFor(SYNC_WAIT);
    await page.locator(".app-topbar").getByText("3 条冲突待处理").waitFor(WAIT);
  });

  await step("the conflict dialog settles one conflict each way", async () => {
    await banner.getByRole("button", { name: "处理冲突" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("数据冲突确认").waitFor(WAIT);
    // The three conflicts, and the sample set aside, which can only be discarded.
    assert.equal(await dialog.locator(".card").count(), 4);
    await shot("conflict-dialog");
    const card = (company) => dialog.locator(".card", { hasText: company });
    await card(ROW1.company).getByRole("button", { name: "以服务器为准" }).click();
    await toast("已采用服务器数据，本地修改已丢弃").waitFor(WAIT);
    await card(ROW3.company).getByRole("button", { name: "以本地为准" }).click();
    await toast("已保留本地修改并覆盖服务器").waitFor(WAIT);
    assert.equal(await dialog.locator(".card").count(), 2);
    const row1 = await serverRow(ROW1.id);
    assert.equal(row1.owner, "服务器改一");
    assert.notEqual(row1.businessOwner, "离线业务员一");
    const row3 = await serverRow(ROW3.id);
    assert.equal(row3.businessOwner, "离线业务员三");
    await dialog.getByRole("button", { name: "稍后处理" }).click();
    await page.locator(".app-topbar").getByText("1 条冲突待处理").waitFor(WAIT);
  });

  await step("no uncaught errors in the page", async () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
