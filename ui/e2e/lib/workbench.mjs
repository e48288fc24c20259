// What every browser script runs the workbench with: a development server
// with data of its own, the built UI served from disk, and a Chromium profile
// whose requests to the UI's built-in API origin reach that server.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startDevserver } from "./devserver.mjs";
import { CHROMIUM_ARGS, readOptions, runCleanups } from "./harness.mjs";
import { serveDist } from "./staticServer.mjs";

/**
 * Starts the three pieces under `work`; each one's stop is pushed onto
 * `cleanups` as soon as it runs, so a failure part-way leaves nothing behind.
 */
export async function startWorkbench(
  opts,
  { work, user, password, cleanups, viewport = { width: 1280, height: 800 } },
) {
  const server = await startDevserver(opts.devserver, {
    dbPath: path.join(work, "devserver.sqlite3"),
    user,
    password,
  });
  cleanups.push(() => server.stop());
  const site = await serveDist(opts.dist);
  cleanups.push(() => site.close());

  const context = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: opts.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    locale: "zh-CN",
  });
  cleanups.push(() => context.close());

  // The UI was built for a fixed server origin; send its requests to this run's server.
  const apiBase = opts["api-base"].replace(/\/$/, "");
  await context.route(
    (url) => url.href.startsWith(`${apiBase}/`),
    (route) => route.continue({ url: server.apiUrl + route.request().url().slice(apiBase.length) }),
  );
  return { server, site, context };
}

/**
 * Runs one browser script (the module at `moduleUrl`, in e2e/): reads its
 * options, makes the output folder and a scratch folder named from `prefix`,
 * and hands `body` a `start` that starts the workbench there. When the body
 * ends, everything started is stopped, newest first, the scratch folder goes,
 * and the process exits with status 1 if a step failed.
 */
export async function runBrowserScript(moduleUrl, prefix, body) {
  const uiDir = path.resolve(path.dirname(fileURLToPath(moduleUrl)), "..");
  const opts = readOptions(uiDir);
  const work = mkdtempSync(path.join(tmpdir(), prefix));
  mkdirSync(opts.out, { recursive: true });
  const cleanups = [() => rmSync(work, { recursive: true, force: true })];
  const start = (options) => startWorkbench(opts, { ...options, work, cleanups });
  let failed = false;
  try {
    await body({ opts, uiDir, start });
    console.log(`screenshots in ${opts.out}`);
  } catch {
    failed = true;
  } finally {
    await runCleanups(cleanups);
  }
  process.exit(failed ? 1 : 0);
}
