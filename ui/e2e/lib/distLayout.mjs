import { existsSync, readdirSync } from "node:fs";
import path from "node:path";

const HASH = "[A-Za-z0-9_-]{8}";
const SCREENS = ["LedgerPage", "ElevatorsPage", "InspectionPage", "SettingsPanel"];

/**
 * The files the desktop host's asset table embeds: the document, the main
 * module, the style sheet, the bridge's fetch (once its source exists), one
 * module per screen and the shared Card. Returns the problems found.
 */
export function checkDistLayout(distDir, uiDir) {
  const problems = [];
  const files = listFiles(distDir);
  const count = (re) => files.filter((f) => re.test(f)).length;
  const hasBridge = existsSync(path.join(uiDir, "core", "api", "shellFetch.ts"));
  const expectations = [
    [/^index\.html$/, 1, "index.html"],
    [new RegExp(`^assets/index-${HASH}\\.js$`), hasBridge ? 2 : 1, "assets/index-‹hash›.js"],
    [new RegExp(`^assets/index-${HASH}\\.css$`), 1, "assets/index-‹hash›.css"],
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
  return problems;
}

function listFiles(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? listFiles(path.join(dir, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`],
  );
}
