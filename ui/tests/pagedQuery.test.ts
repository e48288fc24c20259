import { describe, expect, it } from "vitest";
import { PagedQuery, type Page, type PageKind } from "../core/query";

// Each fetch waits until the script settles it, so a case can let replies
// arrive in any order.
interface Pending {
  cursor: string | null;
  settle: (page: Page<string> | Error) => void;
}

type Step = "refresh" | "next" | "reset" | "cancel" | [call: number, reply: Page<string> | Error];

interface Case {
  name: string;
  steps: Step[];
  items: string[];
  status: "pending" | "success" | "error";
  next?: string | null;
  cursors: (string | null)[];
  errors?: PageKind[];
}

const page = (items: string[], next: string | null = null): Page<string> => ({ items, next });
const fail = new Error("HTTP 503");

const CASES: Case[] = [
  {
    name: "the first page, then the next ones until the last",
    steps: [
      "refresh",
      [0, page(["a"], "c1")],
      "next",
      [1, page(["b"], "c2")],
      "next",
      [2, page(["c"])],
      "next",
    ],
    items: ["a", "b", "c"],
    status: "success",
    next: null,
    cursors: [null, "c1", "c2"],
  },
  {
    name: "a next page is asked for once while it loads",
    steps: ["refresh", [0, page(["a"], "c1")], "next", "next", [1, page(["b"], "c2")]],
    items: ["a", "b"],
    status: "success",
    next: "c2",
    cursors: [null, "c1"],
  },
  {
    name: "a refresh replaces the pages loaded so far",
    steps: [
      "refresh",
      [0, page(["a"], "c1")],
      "next",
      [1, page(["b"])],
      "refresh",
      [2, page(["A"], "c9")],
    ],
    items: ["A"],
    status: "success",
    next: "c9",
    cursors: [null, "c1", null],
  },
  {
    name: "an older first page that answers last is ignored",
    steps: ["refresh", "refresh", [1, page(["new"])], [0, page(["old"], "c1")]],
    items: ["new"],
    status: "success",
    next: null,
    cursors: [null, null],
  },
  {
    name: "a next page that answers after a refresh is ignored",
    steps: [
      "refresh",
      [0, page(["a"], "c1")],
      "next",
      "refresh",
      [2, page(["A"])],
      [1, page(["b"])],
    ],
    items: ["A"],
    status: "success",
    cursors: [null, "c1", null],
  },
  {
    name: "no next page is asked for while a refresh runs",
    steps: ["refresh", [0, page(["a"], "c1")], "refresh", "next", [1, page(["A"], "c2")]],
    items: ["A"],
    status: "success",
    next: "c2",
    cursors: [null, null],
  },
  {
    name: "a failed first page is surfaced and keeps what was shown",
    steps: ["refresh", [0, page(["a"], "c1")], "refresh", [1, fail]],
    items: ["a"],
    status: "error",
    next: null,
    cursors: [null, null],
    errors: ["first"],
  },
  {
    name: "a failed next page is surfaced, keeps the list and may be asked again",
    steps: ["refresh", [0, page(["a"], "c1")], "next", [1, fail], "next", [2, page(["b"])]],
    items: ["a", "b"],
    status: "success",
    cursors: [null, "c1", "c1"],
    errors: ["next"],
  },
  {
    name: "a stale failure is not surfaced",
    steps: ["refresh", "refresh", [0, fail], [1, page(["a"])]],
    items: ["a"],
    status: "success",
    cursors: [null, null],
  },
  {
    name: "after a reset or a cancel no reply on its way lands",
    steps: ["refresh", "reset", [0, page(["a"])], "refresh", "cancel", [1, fail]],
    items: [],
    status: "pending",
    cursors: [null, null],
  },
];

async function run(steps: Step[]) {
  const calls: Pending[] = [];
  const errors: PageKind[] = [];
  const query = new PagedQuery<string>({
    fetchPage: (cursor) =>
      new Promise((resolve, reject) => {
        calls.push({
          cursor,
          settle: (reply) => (reply instanceof Error ? reject(reply) : resolve(reply)),
        });
      }),
    onError: (_error, kind) => errors.push(kind),
  });
  let notified = 0;
  query.subscribe(() => notified++);
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  for (const step of steps) {
    if (step === "refresh") void query.refresh();
    else if (step === "next") void query.fetchNext();
    else if (step === "reset") query.reset();
    else if (step === "cancel") query.cancel();
    else calls[step[0]].settle(step[1]);
    await flush();
  }
  return { query, calls, errors, notified };
}

describe("PagedQuery", () => {
  it.each(CASES)("$name", async (c) => {
    const { query, calls, errors } = await run(c.steps);
    const state = query.getState();
    expect(state.items).toEqual(c.items);
    expect(state.status).toBe(c.status);
    if (c.next !== undefined) expect(state.next).toBe(c.next);
    expect(state.fetchingFirst || state.fetchingNext).toBe(false);
    expect(calls.map((call) => call.cursor)).toEqual(c.cursors);
    expect(errors).toEqual(c.errors ?? []);
  });

  it("hands out a new state object on every change and the same one otherwise", async () => {
    const { query, calls, notified } = await run(["refresh"]);
    const loading = query.getState();
    expect(query.getState()).toBe(loading);
    calls[0].settle(page(["a"]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(query.getState()).not.toBe(loading);
    expect(notified).toBeGreaterThan(0);
  });
});
