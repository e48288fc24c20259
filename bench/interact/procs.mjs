// Proportional memory of a program's processes, read from /proc.
import { readdirSync, readFileSync } from "node:fs";

function processes() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      found.push({ pid: Number(entry), ppid, comm, cmdline });
    } catch {
      // the process ended while it was read
    }
  }
  return found;
}

/** The processes below `root` (not `root` itself). */
export function descendants(root) {
  const all = processes();
  const below = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of all) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => p.pid !== root && below.has(p.pid));
}

/** Pss in KiB, 0 for a process that has gone. */
export function pssKib(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

/** The summed Pss of the processes below `root` that `pick` selects. */
export function treePssKib(root, pick) {
  return descendants(root)
    .filter(pick)
    .reduce((sum, p) => sum + pssKib(p.pid), 0);
}
