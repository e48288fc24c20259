// The UI's layer gate, run by ctest (ui_layers) and by hand with
// `node tooling/checkLayers.mjs`. It fails, listing each finding, when
//  - a screen imports another screen's files (screens/<a>/ from screens/<b>/);
//  - core/ imports screens/, except the screen table (core/app/screens.tsx),
//    which loads each screen's page module lazily with import();
//  - kit/ imports core/ or screens/;
//  - an export of core/, kit/ or screens/ is used nowhere: not imported by
//    any module or test, not re-exported onward to one, not used in its own
//    file, and not an entry of the build.
// Imports are read from the source text (static, re-exports, import()); only
// relative specifiers name our own modules.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const SOURCE_DIRS = ["core", "kit", "screens", "tests", "proptests", "tooling"];
const ROOT_FILES = ["vite.config.ts", "vitest.config.ts", "vitest.property.config.ts"];
const CHECKED = ["core", "kit", "screens"];
// Loaded by the document (index.html), by name at run time or by the build's
// prerender (tooling/firstScreen.ts), not imported.
const ENTRIES = new Set([
  "core/app/main.tsx",
  "core/app/boot.ts",
  "core/api/shellFetch.ts",
  "core/app/prerender.tsx",
]);
const LAZY_SCREEN_TABLE = "core/app/screens.tsx";

function listFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full));
    else if (/\.(ts|tsx)$/.test(entry.name)) out.push(full);
  }
  return out;
}

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, " ").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");
}

function resolve(fromFile, spec) {
  if (!spec.startsWith(".")) return null;
  const base = path.resolve(path.dirname(fromFile), spec);
  for (const candidate of [
    base,
    `${base}.ts`,
    `${base}.tsx`,
    `${base}/index.ts`,
    `${base}/index.tsx`,
  ]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

const rel = (file) => path.relative(uiDir, file).split(path.sep).join("/");

/** Names in a `{ a, type b, c as d }` list: [imported or local name, name outside]. */
function namePairs(list) {
  return list
    .split(",")
    .map((part) => part.trim().replace(/^type\s+/, ""))
    .filter(Boolean)
    .map((part) => {
      const [inner, outer] = part.split(/\s+as\s+/);
      return [inner.trim(), (outer ?? inner).trim()];
    });
}

function readModule(file) {
  const text = withoutComments(readFileSync(file, "utf8"));
  const mod = {
    text,
    exports: new Set(),
    reexports: [], // { from, pairs: [[theirs, ours]] } or { from, star: true } or { from, ns }
    imports: [], // { target, names: [...], all: bool, dynamic: bool }
  };
  const decl =
    /\bexport\s+(?:declare\s+)?(default\s+)?(?:async\s+)?(?:abstract\s+)?(function\*?|class|const|let|var|interface|type|enum)\s+([A-Za-z_$][\w$]*)/g;
  for (const m of text.matchAll(decl)) mod.exports.add(m[1] ? "default" : m[3]);
  if (/\bexport\s+default\b/.test(text)) mod.exports.add("default");
  for (const m of text.matchAll(
    /\bexport\s+(?:type\s+)?\{([^}]*)\}\s*(?:from\s*["']([^"']+)["'])?/g,
  )) {
    const pairs = namePairs(m[1]);
    if (m[2]) {
      mod.reexports.push({ from: resolve(file, m[2]), spec: m[2], pairs });
    } else {
      for (const [, outer] of pairs) mod.exports.add(outer);
    }
  }
  for (const m of text.matchAll(/\bexport\s+\*\s*(?:as\s+([\w$]+)\s*)?from\s*["']([^"']+)["']/g)) {
    const from = resolve(file, m[2]);
    if (m[1]) {
      mod.exports.add(m[1]);
      mod.reexports.push({ from, spec: m[2], ns: m[1] });
    } else {
      mod.reexports.push({ from, spec: m[2], star: true });
    }
  }
  const staticImport =
    /\bimport\s+(?:type\s+)?([\w$]+\s*,?\s*)?(\*\s*as\s+[\w$]+\s*)?(\{[^}]*\})?\s*(?:from\s*)?["']([^"']+)["']/g;
  for (const m of text.matchAll(staticImport)) {
    const names = [];
    if (m[1]) names.push("default");
    if (m[3]) for (const [inner] of namePairs(m[3].slice(1, -1))) names.push(inner);
    mod.imports.push({ target: resolve(file, m[4]), spec: m[4], names, all: Boolean(m[2]) });
  }
  // import("x"), vi.mock("x"), vi.importActual("x"): any export may be reached.
  for (const m of text.matchAll(
    /\b(?:import|vi\.mock|vi\.importActual)\s*\(\s*["']([^"']+)["']/g,
  )) {
    mod.imports.push({
      target: resolve(file, m[1]),
      spec: m[1],
      names: [],
      all: true,
      dynamic: true,
    });
  }
  return mod;
}

const files = [
  ...SOURCE_DIRS.filter((d) => existsSync(path.join(uiDir, d))).flatMap((d) =>
    listFiles(path.join(uiDir, d)),
  ),
  ...ROOT_FILES.map((f) => path.join(uiDir, f)).filter(existsSync),
];
const modules = new Map(files.map((f) => [f, readModule(f)]));
const findings = [];

// --- Layers -----------------------------------------------------------------
const layerOf = (file) => {
  const parts = rel(file).split("/");
  return parts[0] === "screens" ? { top: "screens", screen: parts[1] } : { top: parts[0] };
};
for (const [file, mod] of modules) {
  const from = layerOf(file);
  const targets = [
    ...mod.imports.map((i) => ({ ...i })),
    ...mod.reexports.map((r) => ({ target: r.from, spec: r.spec })),
  ];
  for (const { target, spec, dynamic } of targets) {
    if (!target) continue;
    const to = layerOf(target);
    const where = `${rel(file)} imports ${spec}`;
    if (from.top === "screens" && to.top === "screens" && from.screen !== to.screen) {
      findings.push(`${where}: a screen imports another screen`);
    } else if (from.top === "core" && to.top === "screens") {
      if (!(dynamic && rel(file) === LAZY_SCREEN_TABLE)) {
        findings.push(`${where}: core/ imports screens/ (only ${LAZY_SCREEN_TABLE} may, lazily)`);
      }
    } else if (from.top === "kit" && (to.top === "core" || to.top === "screens")) {
      findings.push(`${where}: kit/ imports ${to.top}/`);
    }
  }
}

// --- Unused exports -----------------------------------------------------------
const used = new Map(files.map((f) => [f, new Set()]));
function markUsed(file, name, seen = new Set()) {
  const mod = modules.get(file);
  const key = `${file}\0${name}`;
  if (!mod || seen.has(key)) return;
  seen.add(key);
  used.get(file).add(name);
  for (const r of mod.reexports) {
    if (!r.from) continue;
    if (r.star) markUsed(r.from, name, seen);
    else if (r.ns === name) markAll(r.from, seen);
    else
      for (const [theirs, ours] of r.pairs ?? []) if (ours === name) markUsed(r.from, theirs, seen);
  }
}
function markAll(file, seen = new Set()) {
  const mod = modules.get(file);
  if (!mod) return;
  for (const name of mod.exports) markUsed(file, name, seen);
  for (const r of mod.reexports) {
    if (!r.from) continue;
    if (r.star || r.ns) markAll(r.from, seen);
    else for (const [, ours] of r.pairs) markUsed(file, ours, seen);
  }
}
for (const mod of modules.values()) {
  for (const imp of mod.imports) {
    if (!imp.target) continue;
    if (imp.all) markAll(imp.target);
    else for (const name of imp.names) markUsed(imp.target, name);
  }
}
for (const entry of ENTRIES) markAll(path.join(uiDir, entry));

const usedInOwnFile = (mod, name) =>
  (
    mod.text.match(
      new RegExp(`(?<![\\w$])(?<![^.]\\.)${name.replace(/\$/g, "\\$")}(?![\\w$])`, "g"),
    ) ?? []
  ).length > 1;
for (const [file, mod] of modules) {
  if (!CHECKED.includes(rel(file).split("/")[0])) continue;
  for (const name of mod.exports) {
    if (used.get(file).has(name)) continue;
    if (name !== "default" && usedInOwnFile(mod, name)) continue;
    findings.push(`${rel(file)}: export ${name} is used nowhere`);
  }
}

if (findings.length > 0) {
  console.error(findings.sort().join("\n"));
  console.error(`${findings.length} finding(s): see tooling/checkLayers.mjs for the rules`);
  process.exit(1);
}
console.log(`UI layers: clean (${modules.size} modules)`);
