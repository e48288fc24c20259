import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

/**
 * Starts vqr-devserver on an ephemeral port with its test admin listener and
 * reads the addresses from its first output lines.
 */
export async function startDevserver(binary, { dbPath, user, password }) {
  const child = spawn(
    binary,
    [
      "--port",
      "0",
      "--db",
      dbPath,
      "--test-admin",
      "--demo-user",
      user,
      "--demo-password",
      password,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const lines = createInterface({ input: child.stdout });
  const found = {};
  await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`devserver did not start:\n${stderr}`)),
      60_000,
    );
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`devserver exited with ${code}:\n${stderr}`));
    });
    lines.on("line", (line) => {
      const api = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      const admin = /^admin on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (api) found.api = api[1];
      if (admin) found.admin = admin[1];
      if (found.api && found.admin) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  child.removeAllListeners("exit");
  return {
    apiUrl: found.api,
    async admin(route, body = {}) {
      const res = await fetch(`${found.admin}${route}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`admin ${route}: HTTP ${res.status}`);
      return res.json();
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
      });
    },
  };
}
