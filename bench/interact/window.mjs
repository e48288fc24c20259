// The real window under a private X server, driven through WebKitWebDriver:
// the same few calls the page script needs from the browser side.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

/** An X server of its own on a display it picks. */
export async function startXvfb() {
  const child = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.once("exit", () => reject(new Error("Xvfb ended before it reported a display")));
  });
  return { display, stop: () => stopChild(child) };
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The application in its own home folder, driven by one WebDriver session.
 * It renders as the installed application does unless `shmRenderer` is set:
 * WEBKIT_DISABLE_DMABUF_RENDERER=1, which the window tests use, makes the web
 * process composite every frame that changes on its own thread, in software
 * into shared memory, 10 to 35 ms a frame here against 2 to 5 ms without it.
 */
export async function startWindow({ app, display, shmRenderer = false }) {
  const home = mkdtempSync(path.join(tmpdir(), "vqr-interact-home-"));
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_STATE_HOME: path.join(home, "state"),
    XDG_CACHE_HOME: path.join(home, "cache"),
  };
  if (shmRenderer) env.WEBKIT_DISABLE_DMABUF_RENDERER = "1";
  else delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, route, body) => {
    const res = await fetch(base + route, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(reply.value)}`);
    return reply.value;
  };
  for (let i = 0; ; i++) {
    try {
      if ((await call("GET", "/status")).ready) break;
    } catch (err) {
      if (i > 100) throw err;
    }
    await sleep(200);
  }
  const caps = {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: path.resolve(app), args: ["--automation"] },
      },
    },
  };
  const { sessionId } = await call("POST", "/session", caps);
  const session = `/session/${sessionId}`;
  await call("POST", `${session}/timeouts`, { script: 600_000 });
  for (;;) {
    if ((await call("GET", `${session}/url`)).startsWith("vqr://")) break;
    await sleep(100);
  }
  return {
    /** The WebDriver process: the application and its web processes descend from it. */
    root: driver.pid,
    /** Runs `source`, an async function's text, in the page with `args`; gives its result. */
    run(source, ...args) {
      return call("POST", `${session}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          (${source})(...Array.from(arguments).slice(0, -1)).then(
            (value) => done({ value }), (err) => done({ error: String(err && err.stack || err) }));`,
        args,
      }).then(unwrap);
    },
    async reload() {
      await call("POST", `${session}/refresh`, {});
    },
    async stop() {
      await call("DELETE", session).catch(() => undefined);
      await stopChild(driver);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

function unwrap(reply) {
  if (reply && reply.error !== undefined) throw new Error(`in the page: ${reply.error}`);
  return reply?.value;
}
