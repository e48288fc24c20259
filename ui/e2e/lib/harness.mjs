// What every browser script shares: its command line, the Chromium flags this
// machine needs, and the step runner that prints one line per check.
import path from "node:path";
import { parseArgs } from "node:util";

/** Reads the script's options; `--devserver` is required. */
export function readOptions(uiDir) {
  const { values } = parseArgs({
    options: {
      devserver: { type: "string" },
      dist: { type: "string", default: path.join(uiDir, "dist") },
      "api-base": { type: "string", default: "http://127.0.0.1:8080" },
      out: { type: "string", default: path.join(uiDir, "e2e-out") },
      chromium: { type: "string", default: "/usr/bin/chromium" },
    },
  });
  if (!values.devserver) throw new Error("--devserver is required");
  return values;
}

// Without the background-networking flags Chromium keeps dialling hosts this
// closed network refuses.
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Runs one named check and reports it; a failure is printed and rethrown. */
export async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (err) {
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
    throw err;
  }
}

/** Stops what a script started, newest first; a failing stop is reported and the rest still run. */
export async function runCleanups(cleanups) {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch (err) {
      console.log(`cleanup: ${err}`);
    }
  }
}
