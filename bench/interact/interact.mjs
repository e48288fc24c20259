#!/usr/bin/env node
// The agent's interactions in the real window against the same built UI in
// headless Chromium, both on one development server, alternating round by
// round. Each interaction is timed in the page (steps.js), from just before
// the action to the first frame after the DOM it expects is there.
//
// Usage: node bench/interact/interact.mjs --app build/bin/vqr_desktop
//          --devserver build/bin/vqr-devserver --dist build/ui/dist [--rounds 5]
//          [--rows 300] [--chromium /usr/bin/chromium] [--visits-only] [--shm-renderer]
//
// The built UI talks to http://127.0.0.1:8080, so the server takes that port:
// run it in a network namespace of its own
//   unshare -n sh -c 'ip link set lo up && ip route add default dev lo && node …'
//
// Prints "name value unit" lines: interact_<name>_ms with the window's and
// Chromium's medians in that order, interact_<name>_ratio (window /
// Chromium), first_over_repeat_<screen>_ratio for the window,
// interact_frame_first_<screen>_ms and interact_frames_300ms_<screen>_ms: what
// the first frame after a visit's click, and all frames in the 300 ms after
// it, cost the page's thread (steps.js, visit_frames), the web
// process's memory per loaded ledger row in both and its ratio, and
// ipc_animating_ratio: a host command's round trip while a spinner turns
// over the same round trip quiet, in the window's workbench.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { treePssKib } from "./procs.mjs";
import { startWindow, startXvfb } from "./window.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const { values: opts } = parseArgs({
  options: {
    app: { type: "string" },
    devserver: { type: "string" },
    dist: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
    rounds: { type: "string", default: "5" },
    rows: { type: "string", default: "300" },
    // Only the screen visits: log in, each screen first, repeat and with its frames.
    "visits-only": { type: "boolean", default: false },
    // The window with the shared-memory renderer the window tests use (window.mjs).
    "shm-renderer": { type: "boolean", default: false },
  },
});
for (const key of ["app", "devserver", "dist"]) {
  if (!opts[key]) throw new Error(`--${key} is required`);
}
const ROUNDS = Number(opts.rounds);
const ROWS = Number(opts.rows);
const USER = "bench";
const PASSWORD = "bench-pass-1";
const SCREENS = ["elevators", "inspection", "settings"];

// A page script is one function expression, sent as text: its leading
// comments and the statement's closing semicolon are left behind.
const source = (file) =>
  readFileSync(path.join(here, file), "utf8")
    .replace(/^\/\/.*\n/gm, "")
    .replace(/;\s*$/, "");
const STEPS = source("steps.js");
const IPC_PROBE = source("ipcProbe.js");
const uiRequire = createRequire(path.join(repo, "ui", "package.json"));
const { chromium } = uiRequire("playwright-core");
const { serveDist } = await import(path.join(repo, "ui", "e2e", "lib", "staticServer.mjs"));
const { CHROMIUM_ARGS } = await import(path.join(repo, "ui", "e2e", "lib", "harness.mjs"));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const emit = (name, value, unit) => console.log(`${name} ${value.toFixed(3)} ${unit}`);

async function startServer(work) {
  const child = spawn(
    path.resolve(opts.devserver),
    [
      "--port",
      "8080",
      "--db",
      path.join(work, "devserver.sqlite3"),
      "--test-admin",
      "--demo-user",
      USER,
      "--demo-password",
      PASSWORD,
    ],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  const line = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.split("\n")[0]);
    });
    child.once("exit", (code) => reject(new Error(`vqr-devserver exited ${code}`)));
  });
  const { api, admin } = JSON.parse(line);
  const call = async (base, method, route, body, token) => {
    const res = await fetch(base + route, {
      method,
      headers: {
        "Content-Type": "application/json",
        ...(token ? { Authorization: `Bearer ${token}` } : {}),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!reply.ok) throw new Error(`${method} ${route}: ${reply.error}`);
    return reply.data;
  };
  return {
    api: (method, route, body, token) => call(api, method, route, body, token),
    mode: (mode) => call(admin, "POST", "/admin/api", { mode }),
    stop: () => child.kill("SIGTERM"),
  };
}

/** Copies of the seeded rows until the ledger holds `total`. */
async function fillLedger(server, total) {
  const { token } = await server.api("POST", "/api/auth/login", {
    username: USER,
    password: PASSWORD,
  });
  const rows = [];
  for (let cursor = null; ;) {
    const query = `?pageSize=200${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ""}`;
    const page = await server.api("GET", `/api/ledger/rows${query}`, undefined, token);
    rows.push(...page.rows);
    cursor = page.meta?.nextCursor;
    if (!cursor) break;
  }
  const copies = [];
  for (let i = 0; rows.length + copies.length < total; i++) {
    const row = structuredClone(rows[i % rows.length]);
    row.id = `${row.id}-copy${i}`;
    if (row.bizNo) row.bizNo = `${row.bizNo}-c${i}`;
    copies.push(row);
  }
  for (let i = 0; i < copies.length; i += 50) {
    await server.api("POST", "/api/ledger/rows", { rows: copies.slice(i, i + 50) }, token);
  }
  return rows.length + copies.length;
}

async function startChromium(site) {
  const browser = await chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: "zh-CN",
  });
  const page = await context.newPage();
  // The preview's desk as the window's starts: no sample edits to replay.
  await page.goto(`${site.url}/?samples=none`);
  // Chromium is a child of this process; its renderers are known by their flag.
  const root = process.pid;
  return {
    name: "chromium",
    run: (src, ...args) => page.evaluate(`(${src})(...${JSON.stringify(args)})`),
    reload: () => page.reload({ waitUntil: "load" }),
    // Chromium rewrites its processes' command lines into one string.
    webPss: () => treePssKib(root, (p) => p.cmdline.join(" ").includes("--type=renderer")),
    stop: () => browser.close(),
  };
}

async function startRealWindow(display) {
  const window = await startWindow({ app: opts.app, display, shmRenderer: opts["shm-renderer"] });
  return {
    name: "window",
    run: window.run,
    reload: window.reload,
    webPss: () => treePssKib(window.root, (p) => p.comm.startsWith("WebKitWebProces")),
    stop: window.stop,
    window,
  };
}

/** One round of the agent's script in one web view; adds its figures to `out`. */
async function oneRound(view, server, round, out) {
  const add = (name, value) => (out[name] ??= []).push(value);
  const step = (name, arg) => view.run(STEPS, name, arg);
  await step("log_out");
  await view.reload();
  add("log_in", await step("log_in", [USER, PASSWORD]));
  await step("settle", "ledger");
  for (const screen of SCREENS) {
    add(`first_${screen}`, await step("visit", screen));
    await step("settle", screen);
    await step("visit", "ledger");
    await step("settle", "ledger");
  }
  for (const screen of SCREENS) {
    add(`repeat_${screen}`, await step("visit", screen));
    await step("settle", screen);
    add("repeat_ledger", await step("visit", "ledger"));
    await step("settle", "ledger");
  }
  for (const screen of SCREENS) {
    const frames = await step("visit_frames", screen);
    add(`frame_first_${screen}`, frames.first);
    add(`frames_300ms_${screen}`, frames.within300);
    await step("settle", screen);
    await step("visit", "ledger");
    await step("settle", "ledger");
  }
  if (opts["visits-only"]) return;

  if (view.name === "window") {
    await view.run(IPC_PROBE, 100, false);
    const quiet = await view.run(IPC_PROBE, 300, false);
    const animating = await view.run(IPC_PROBE, 300, true);
    add("ipc_quiet", mean(quiet));
    add("ipc_animating", mean(animating));
  }

  // The ledger loaded page by page, then the search over all of it.
  await sleep(1000);
  const rowsBefore = await step("rows");
  const pssBefore = view.webPss();
  const loads = [];
  while ((await step("rows")) < ROWS) loads.push(await step("load_more"));
  add("load_more", median(loads));
  await sleep(1000);
  const rowsAfter = await step("rows");
  add("pss_per_row", (view.webPss() - pssBefore) / (rowsAfter - rowsBefore));
  await step("search", { text: "202610-003", rows: 1 });
  add(`search_clear_${ROWS}`, await step("search", { text: "", rows: rowsAfter }));

  add("open_row", await step("open_row"));
  add("leave_online", await step("leave_field", [`坐席${round}a`, "已保存（在线直写）", false]));
  await step("settle", "ledger");
  add(
    "leave_online_settled",
    await step("leave_field", [`坐席${round}b`, "已保存（在线直写）", true]),
  );
  await step("settle", "ledger");
  await server.mode("refuse");
  try {
    add(
      "leave_offline",
      await step("leave_field", [`坐席${round}c`, "网络不可用，修改已暂存待同步", false]),
    );
  } finally {
    await server.mode("normal");
  }
  await step("close_row");
}

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), "vqr-bench-interact-"));
  const cleanups = [() => rmSync(work, { recursive: true, force: true })];
  try {
    const server = await startServer(work);
    cleanups.push(() => server.stop());
    const rows = await fillLedger(server, ROWS);
    if (rows < ROWS) throw new Error(`the ledger holds ${rows} rows, fewer than ${ROWS}`);
    const site = await serveDist(opts.dist);
    cleanups.push(() => site.close());
    const xvfb = await startXvfb();
    cleanups.push(() => xvfb.stop());
    const views = [await startRealWindow(xvfb.display), await startChromium(site)];
    for (const view of views) cleanups.push(() => view.stop());

    const figures = { window: {}, chromium: {} };
    // A warm-up round each: the page cache, the fonts, the server's first queries.
    for (const view of views) await oneRound(view, server, 0, {});
    for (let round = 1; round <= ROUNDS; round++) {
      for (const view of views) await oneRound(view, server, round, figures[view.name]);
    }

    const w = figures.window;
    const c = figures.chromium;
    for (const name of Object.keys(c)) {
      if (name === "pss_per_row") continue;
      const ours = median(w[name]);
      const theirs = median(c[name]);
      console.log(`interact_${name}_ms ${ours.toFixed(3)} ${theirs.toFixed(3)} ms`);
      emit(`interact_${name}_ratio`, ours / theirs, "ratio");
    }
    for (const screen of SCREENS) {
      emit(
        `first_over_repeat_${screen}_ratio`,
        median(w[`first_${screen}`]) / median(w[`repeat_${screen}`]),
        "ratio",
      );
    }
    if (opts["visits-only"]) {
      emit("rounds", ROUNDS, "count");
      return;
    }
    const perRow = [median(w.pss_per_row), median(c.pss_per_row)];
    console.log(`pss_per_row_kib ${perRow[0].toFixed(3)} ${perRow[1].toFixed(3)} KiB`);
    emit("pss_per_row_ratio", perRow[0] / perRow[1], "ratio");
    emit("ipc_quiet_ms", median(w.ipc_quiet), "ms");
    emit("ipc_animating_ms", median(w.ipc_animating), "ms");
    emit("ipc_animating_ratio", median(w.ipc_animating) / median(w.ipc_quiet), "ratio");
    emit("rounds", ROUNDS, "count");
  } finally {
    for (const cleanup of cleanups.reverse()) {
      try {
        await cleanup();
      } catch (err) {
        console.error(`cleanup: ${err}`);
      }
    }
  }
}

await main();
