import { describe, expect, it } from "vitest";
import { MemoryOutbox } from "../core/sync";
import { OUTBOX_CASES, runOutboxCase } from "./outboxCases";

// The same table runs against the real host in proptests/nativeOutbox.test.ts.
describe("the browser preview's outbox decides as the native one", () => {
  it.each(OUTBOX_CASES.map((c) => [c.name, c.steps] as const))("%s", async (_name, steps) => {
    expect(await runOutboxCase(new MemoryOutbox(), steps)).toEqual([]);
  });
});
