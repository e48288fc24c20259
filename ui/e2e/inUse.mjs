// The in-use day of bench/shell/bench_in_use.py in headless Chromium: log in,
// then rounds of ledger edits (every second one queued while the API is down,
// then replayed by the banner's sync) and a visit of every screen. After the
// set-up and after every K rounds, a forced collection and the page's heap:
// used size, and live objects by constructor from a heap snapshot, so what the
// page keeps per round shows by name.
//
// VQR_ROUNDS=N VQR_EVERY=K VQR_ROUND_EDITS=E VQR_SNAPSHOTS=DIR \
//   node e2e/inUse.mjs --devserver PATH --dist DIR
import { writeFileSync } from "node:fs";
import path from "node:path";
import { step } from "./lib/harness.mjs";
import { runBrowserScript } from "./lib/workbench.mjs";

const USER = "soak-agent";
const PASSWORD = "soak-Pa55 word";
const WAIT = { timeout: 30_000 };
const SCREENS = [
  ["业务汇总台账", "tr[data-row-id]"],
  ["电梯台账", ".app-main table tbody tr"],
  ["检测机构", ".app-main table tbody tr"],
  ["设置", ".settings-card"],
];
const FIELDS = [
  "owner",
  "contactPhone",
  "maintenanceCompany",
  "maintenancePerson",
  "businessOwner",
  "inspectionAgency",
  "note",
];

/** Live objects by "type:name" (count and self size) from a heap snapshot's JSON. */
function countByConstructor(json) {
  const snap = JSON.parse(json);
  const meta = snap.snapshot.meta;
  const fields = meta.node_fields;
  const width = fields.length;
  const types = meta.node_types[0];
  const [iType, iName, iSize] = ["type", "name", "self_size"].map((f) => fields.indexOf(f));
  const counts = new Map();
  const nodes = snap.nodes;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + iType]];
    let name = snap.strings[nodes[i + iName]];
    if (type === "string" || type === "concatenated string" || type === "sliced string") {
      name = "";
    } else if (name.length > 60) name = name.slice(0, 60);
    const key = `${type}:${name}`;
    const entry = counts.get(key) ?? { count: 0, size: 0 };
    entry.count += 1;
    entry.size += nodes[i + iSize];
    counts.set(key, entry);
  }
  return counts;
}

const ROUNDS = Number(process.env.VQR_ROUNDS ?? 40);
const EVERY = Number(process.env.VQR_EVERY ?? 10);
const ROUND_EDITS = Number(process.env.VQR_ROUND_EDITS ?? 6);
const SNAPSHOTS = process.env.VQR_SNAPSHOTS;

await runBrowserScript(import.meta.url, "vqr-in-use-", async ({ opts, start }) => {
  const { server, site, context } = await start({ user: USER, password: PASSWORD });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  const apiMode = (mode) => server.admin("/admin/api", { mode });
  let edits = 0;

  async function visit([label, ready]) {
    await page.locator(".nav-item", { hasText: label }).first().click();
    await page.waitForFunction(
      (css) =>
        !!document.querySelector(css) &&
        !document.querySelector(".app-main").innerText.includes("加载中…"),
      ready,
      WAIT,
    );
  }

  async function edit(offline) {
    await visit(SCREENS[0]);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.dataset.rowId),
    );
    const row = rows[edits % rows.length];
    const field = FIELDS[edits % FIELDS.length];
    edits += 1;
    // The page may still count itself offline after the last queued edit: either outcome will do.
    const outcome = ["暂存", "已保存"];
    const shown = (texts) =>
      [...document.querySelectorAll(".toast-item")].some((e) =>
        texts.some((t) => e.innerText.includes(t)),
      );
    await page.waitForFunction((t) => !document.querySelector(".toast-item"), outcome, {
      timeout: 15_000,
    });
    if (offline) await apiMode("unavailable");
    await page.evaluate((id) => document.querySelector(`tr[data-row-id="${id}"]`).click(), row);
    const input = page.locator(`#ledger-field-${field}`);
    await input.waitFor(WAIT);
    await input.fill(`在用 ${edits} ${Date.now()}`);
    await input.blur();
    try {
      await page.waitForFunction(shown, outcome, WAIT);
    } catch (err) {
      await page.screenshot({ path: path.join(opts.out, "in-use-failed.png") });
      throw err;
    }
    await page.keyboard.press("Escape");
    await input.waitFor({ ...WAIT, state: "detached" });
    if (offline) await apiMode("normal");
  }

  async function replay() {
    const deadline = Date.now() + 120_000;
    for (;;) {
      const done = await page.evaluate(() => {
        const find = (css, text) =>
          [...document.querySelectorAll(css)].find((e) => e.innerText.includes(text));
        const b = find(".banner button", "立即同步");
        if (b && !b.disabled) b.click();
        const keepLocal = find(".conflict-card button", "以本地为准");
        if (keepLocal) keepLocal.click();
        else find(".banner button", "处理冲突")?.click();
        const badge = document.querySelector(".app-topbar .badge");
        const pending = /(\d+) 条待同步/.exec(badge ? badge.innerText : "");
        return !document.querySelector(".banner") || (pending && pending[1] === "0");
      });
      if (done) return;
      if (Date.now() > deadline) throw new Error("the replay did not end");
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  async function round(n, visits) {
    for (let i = 0; i < n; i += 1) await edit(i % 2 === 1);
    await replay();
    for (let v = 0; v < visits; v += 1) for (const s of SCREENS) await visit(s);
    await visit(SCREENS[0]);
  }

  async function measure(label) {
    for (let i = 0; i < 3; i += 1) await cdp.send("HeapProfiler.collectGarbage");
    const usage = await cdp.send("Runtime.getHeapUsage");
    const dom = await page.evaluate(() => document.getElementsByTagName("*").length);
    let chunks = [];
    const onChunk = ({ chunk }) => chunks.push(chunk);
    cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
    cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
    const json = chunks.join("");
    chunks = [];
    if (SNAPSHOTS) writeFileSync(path.join(SNAPSHOTS, `${label}.heapsnapshot`), json);
    const counts = countByConstructor(json);
    console.log(
      `# ${label}: JS heap used ${(usage.usedSize / 1048576).toFixed(2)} MiB, ` +
        `total ${(usage.totalSize / 1048576).toFixed(2)} MiB, DOM ${dom}, edits ${edits}`,
    );
    return { usage, counts };
  }

  await step("log in; the ledger loads", async () => {
    await page.goto(site.url);
    await page.getByLabel("用户名").fill(USER);
    await page.getByLabel("密码").fill(PASSWORD);
    await page.getByLabel("密码").press("Enter");
    await page.locator("tr[data-row-id]").first().waitFor(WAIT);
  });

  let first;
  await step("set-up: 50 edits and ten visits of every screen", async () => {
    for (let i = 0; i < 50; i += 10) await round(10, 0);
    for (let v = 0; v < 10; v += 1) for (const s of SCREENS) await visit(s);
    await visit(SCREENS[0]);
    first = await measure("start");
  });

  let last = first;
  for (let r = 1; r <= ROUNDS; r += 1) {
    await round(ROUND_EDITS, 1);
    if (r % EVERY === 0) last = await measure(`round-${r}`);
  }

  console.log("# live objects by constructor, start -> end (largest count change first)");
  const keys = new Set([...first.counts.keys(), ...last.counts.keys()]);
  const rows = [...keys].map((k) => {
    const a = first.counts.get(k) ?? { count: 0, size: 0 };
    const b = last.counts.get(k) ?? { count: 0, size: 0 };
    return { k, a, b, dc: b.count - a.count, ds: b.size - a.size };
  });
  rows.sort((x, y) => Math.abs(y.ds) - Math.abs(x.ds));
  for (const { k, a, b, dc, ds } of rows.slice(0, 40)) {
    console.log(
      `# ${k.padEnd(60)} ${String(a.count).padStart(7)} ${String(b.count).padStart(7)} ` +
        `${String(dc).padStart(7)}  ${(ds / 1024).toFixed(1).padStart(9)} KiB`,
    );
  }
  console.log(`# page errors: ${JSON.stringify(pageErrors.map(String))}`);
});
