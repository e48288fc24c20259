import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

/**
 * Starts vqr-devserver on an ephemeral port with its test admin listener and
 * reads its addresses from the one JSON line it prints first once it listens.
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
  const addresses = await listeningLine(child, () => stderr);
  return {
    apiUrl: addresses.api,
    async admin(route, body = {}) {
      const res = await fetch(`${addresses.admin}${route}`, {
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

/** The server's first output line, or one error when it exits or prints something else first. */
async function listeningLine(child, stderr) {
  const ended = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve(code ?? signal));
    child.once("error", (err) => resolve(err.message));
  });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve) => {
    lines.once("line", resolve);
    lines.once("close", () => resolve(null));
  });
  lines.removeAllListeners("line");
  const addresses = parseListening(first);
  if (addresses) return addresses;
  if (first === null) {
    throw new Error(`devserver exited (${await ended}) before it listened:\n${stderr()}`);
  }
  child.kill("SIGTERM");
  throw new Error(`devserver printed ${JSON.stringify(first)} instead of its listening line`);
}

function parseListening(line) {
  try {
    const value = JSON.parse(line);
    return value?.event === "listening" ? value : null;
  } catch {
    return null;
  }
}
