import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { NativeJournal } from "../core/sync/journal/Journal";
import { NativeOutbox } from "../core/sync/outbox/NativeOutbox";
import { NativeSyncBridge } from "../core/sync/NativeSyncBridge";
import { OUTBOX_CASES, runOutboxCase } from "../tests/outboxCases";
import { InvokeHost } from "./invokeHost";

const BINARY = process.env.VQR_INVOKE ?? resolve(__dirname, "../../build/bin/vqr-invoke");
const BUNDLE_ID = process.env.VQR_BUNDLE_ID ?? "example.qarvel.desktop";

let host: InvokeHost | null = null;
let dir: string | null = null;

afterEach(async () => {
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  host = null;
  dir = null;
});

// The same table runs against the browser preview's outbox in tests/memoryOutbox.test.ts.
describe("the native outbox, over the real host", () => {
  it.each(OUTBOX_CASES.map((c) => [c.name, c.steps] as const))("%s", async (_name, steps) => {
    dir = mkdtempSync(join(tmpdir(), "vqr-outbox-cases-"));
    host = new InvokeHost(BINARY, join(dir, "data"));
    // The one outbox path the host accepts: its data folder under this data home.
    const path = join(dir, "data", BUNDLE_ID, "vqr_outbox.sqlite3");
    const outbox = new NativeOutbox(new NativeSyncBridge(true, host.invoke), async () => path);
    expect(await runOutboxCase(outbox, steps)).toEqual([]);
  });
});

describe("the native journal, over the real host", () => {
  it("lists what was appended, newest first, with the host's times read", async () => {
    dir = mkdtempSync(join(tmpdir(), "vqr-journal-"));
    host = new InvokeHost(BINARY, join(dir, "data"));
    await host.invoke("sync_init", { dbPath: join(dir, "data", BUNDLE_ID, "vqr_outbox.sqlite3") });
    const journal = new NativeJournal(new NativeSyncBridge(true, host.invoke));
    const before = Date.now();
    await journal.append("agent-a", "run", { committed: 2, conflicts: 0, failures: [] });
    await journal.append("agent-a", "discard", { seq: 7 });
    await journal.append("agent-b", "run", { committed: 1 });
    const listed = await journal.list("agent-a", 50);
    expect(listed.map((e) => [e.event, e.detail])).toEqual([
      ["discard", { seq: 7 }],
      ["run", { committed: 2, conflicts: 0, failures: [] }],
    ]);
    for (const e of listed) {
      expect(Date.parse(e.ts)).toBeGreaterThanOrEqual(before - 1000);
      expect(Date.parse(e.ts)).toBeLessThanOrEqual(Date.now() + 1000);
    }
  });
});
