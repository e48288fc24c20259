import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";

const HASH = "[A-Za-z0-9_-]{8}";
const SCREENS = ["LedgerPage", "ElevatorsPage", "InspectionPage", "SettingsPanel"];

/**
 * The files the desktop host's asset table embeds: the document, its boot
 * script, the first screen's module and style sheet, the workbench's module and style sheet,
 * the bridge's fetch (once its source exists), one module per screen and the
 * shared Card. Returns the problems found.
 */
export function checkDistLayout(distDir, uiDir) {
  const problems = [];
  const files = listFiles(distDir);
  const count = (re) => files.filter((f) => re.test(f)).length;
  const hasBridge = existsSync(path.join(uiDir, "core", "api", "shellFetch.ts"));
  const expectations = [
    [/^index\.html$/, 1, "index.html"],
    [new RegExp(`^assets/boot-${HASH}\\.js$`), 1, "assets/boot-‹hash›.js"],
    [new RegExp(`^assets/index-${HASH}\\.js$`), hasBridge ? 2 : 1, "assets/index-‹hash›.js"],
    [new RegExp(`^assets/index-${HASH}\\.css$`), 1, "assets/index-‹hash›.css"],
    [new RegExp(`^assets/Workbench-${HASH}\\.js$`), 1, "assets/Workbench-‹hash›.js"],
    [new RegExp(`^assets/Workbench-${HASH}\\.css$`), 1, "assets/Workbench-‹hash›.css"],
    [new RegExp(`^assets/Card-${HASH}\\.js$`), 1, "assets/Card-‹hash›.js"],
    ...SCREENS.map((s) => [new RegExp(`^assets/${s}-${HASH}\\.js$`), 1, `assets/${s}-‹hash›.js`]),
  ];
  for (const [re, want, label] of expectations) {
    const got = count(re);
    if (got !== want) problems.push(`${label}: expected ${want}, found ${got}`);
  }
  const total = expectations.reduce((sum, [, want]) => sum + want, 0);
  if (files.length !== total) {
    problems.push(`expected ${total} files, found ${files.length}: ${files.join(", ")}`);
  }
  return problems.length > 0 ? problems : checkFirstScreen(distDir, files);
}

// Texts and classes that only the login form or only the workbench has; the
// minifier keeps string literals and selectors as they are.
const LOGIN_MARKERS = ["电梯检测 SaaS · 请登录后进入", ".login-view"];
// The shell's frame (sidebar, top bar, "加载中…") belongs to the first screen:
// a stored session paints it before the workbench is there.
const WORKBENCH_MARKERS = ["阶段1 壳", "sync_enqueue", "处理冲突", ".table", ".sheet-content"];

/**
 * The document carries the login form and the shell's frame, and loads its
 * boot script, the login form's module and its style sheet, and nothing of the
 * workbench: the sync surfaces, the screens and the coordinator come later.
 */
function checkFirstScreen(distDir, files) {
  const problems = [];
  const html = readFileSync(path.join(distDir, "index.html"), "utf8");
  const loaded = [...html.matchAll(/(?:src|href|data-entry)="\.\/(assets\/[^"]+)"/g)].map(
    (m) => m[1],
  );
  const entry = loaded.filter((f) => /^assets\/index-[^/]+\.(js|css)$/.test(f));
  const boot = loaded.filter((f) => /^assets\/boot-[^/]+\.js$/.test(f));
  if (entry.length !== 2 || boot.length !== 1 || loaded.length !== 3) {
    problems.push(
      `the document should load its boot script, one module and one style sheet, loads ${loaded}`,
    );
    return problems;
  }
  const bootTag = html.match(/<script\b[^>]*>/)?.[0] ?? "";
  if (!bootTag.includes(`src="./${boot[0]}"`) || /type=|async|defer/.test(bootTag)) {
    problems.push(`the document's first script should be its classic boot script: ${bootTag}`);
  }
  for (const marker of ["login-password", "电梯检测 SaaS · 请登录后进入"]) {
    if (!html.includes(marker)) problems.push(`the document lacks the login form's ${marker}`);
  }
  for (const marker of ['id="boot-shell"', 'class="app-shell"', "加载中…"]) {
    if (!html.includes(marker)) problems.push(`the document lacks the shell's frame's ${marker}`);
  }
  const first = entry.map((f) => readFileSync(path.join(distDir, f), "utf8")).join("\n");
  for (const marker of LOGIN_MARKERS) {
    if (!first.includes(marker)) problems.push(`the first screen's files lack ${marker}`);
  }
  for (const marker of WORKBENCH_MARKERS) {
    if (first.includes(marker)) problems.push(`the first screen's files hold ${marker}`);
  }
  const rest = files
    .filter((f) => f.startsWith("assets/Workbench-"))
    .map((f) => readFileSync(path.join(distDir, f), "utf8"))
    .join("\n");
  for (const marker of WORKBENCH_MARKERS) {
    if (!rest.includes(marker)) problems.push(`the workbench's files lack ${marker}`);
  }
  return problems;
}

function listFiles(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? listFiles(path.join(dir, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`],
  );
}
