import { describe, expect, it, vi } from "vitest";
import { CopiedList, MemoryPageCopy, NativePageCopy, type PageCopy } from "../core/copy";
import { PagedQuery, type Page } from "../core/query";
import { formatCopyTime, localCopyText } from "../kit";

interface Item {
  id: number;
  name: string;
}

const item = (id: number): Item => ({ id, name: `电梯 ${id}` });
const offline = () => new TypeError("Failed to fetch");

/** A memory copy whose clock the test sets. */
function clockedCopy() {
  const clock = { now: 1_000 };
  return { clock, copy: new MemoryPageCopy(() => clock.now) };
}

function listOver(copy: PageCopy, owner: string | null = "alice") {
  return new CopiedList<Item>({
    copy,
    owner: () => owner,
    name: "elevators",
    unreachable: (err) => err instanceof TypeError,
    idOf: (it) => it.id,
  });
}

/** A server that answers each cursor from a table, or is down. */
function fakeServer(pages: Record<string, Page<Item>>) {
  const server = { up: true, calls: [] as (string | null)[] };
  const fetchPage = async (cursor: string | null): Promise<Page<Item>> => {
    server.calls.push(cursor);
    if (!server.up) throw offline();
    const page = pages[cursor ?? ""];
    if (!page) throw new Error(`no page ${cursor}`);
    return page;
  };
  return { server, fetchPage };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("MemoryPageCopy", () => {
  it("keeps each agent's copy apart, with the time it was taken, and replaces it whole", async () => {
    const { clock, copy } = clockedCopy();
    const value = { items: [item(1)] };
    await copy.put("alice", "k", value);
    value.items.push(item(2));
    clock.now = 2_000;
    await copy.put("bob", "k", { items: [] });

    expect(await copy.get("alice", "k")).toEqual({ value: { items: [item(1)] }, syncedAt: 1_000 });
    expect(await copy.get("bob", "k")).toEqual({ value: { items: [] }, syncedAt: 2_000 });
    expect(await copy.get("carol", "k")).toBeNull();
    expect(await copy.get("alice", "other")).toBeNull();

    clock.now = 3_000;
    await copy.put("alice", "k", { items: [item(3)] });
    expect(await copy.get("alice", "k")).toEqual({ value: { items: [item(3)] }, syncedAt: 3_000 });
  });
});

describe("NativePageCopy", () => {
  it("waits for the store to open and calls the host's commands with the agent and the key", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let open = false;
    const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
      if (!open) throw "本机暂存库未初始化";
      calls.push([command, args]);
      return command === "mirror_get_page" ? { value: { items: [] }, syncedAt: 42 } : null;
    });
    const copy = new NativePageCopy(invoke, async () => {
      open = true;
    });
    await copy.put("alice", "elevators:", { items: [] });
    expect(await copy.get("alice", "elevators:")).toEqual({ value: { items: [] }, syncedAt: 42 });
    expect(calls).toEqual([
      ["mirror_put_page", { userId: "alice", key: "elevators:", value: { items: [] } }],
      ["mirror_get_page", { userId: "alice", key: "elevators:" }],
    ]);
  });

  it.each<[string, unknown]>([
    ["no copy", null],
    ["a reply without a time", { value: { items: [] } }],
    ["a reply with a time that is no number", { value: { items: [] }, syncedAt: "yesterday" }],
    ["a reply that is no record", "[]"],
  ])("reads %s as no copy", async (_name, reply) => {
    const copy = new NativePageCopy(
      async () => reply,
      async () => undefined,
    );
    expect(await copy.get("alice", "k")).toBeNull();
  });
});

describe("CopiedList", () => {
  const pages = {
    "": { items: [item(1), item(2)], next: "c2" },
    c2: { items: [item(3), item(4)], next: "c4" },
    c4: { items: [item(5)], next: null },
  };

  it("keeps what the server gave and shows every page seen, from the oldest time, when it is down", async () => {
    const { clock, copy } = clockedCopy();
    const list = listOver(copy);
    const { server, fetchPage } = fakeServer(pages);
    const load = list.wrap(fetchPage);

    expect(await load(null)).toEqual(pages[""]);
    clock.now = 5_000;
    await load("c2");
    await settle();

    server.up = false;
    expect(await load(null)).toEqual({
      items: [item(1), item(2), item(3), item(4)],
      next: "c4",
      copiedAt: 1_000,
    });
    // The page after the copy was never seen: that failure stays the agent's to see.
    await expect(load("c4")).rejects.toThrow(TypeError);
  });

  it("shows an item once when the pages moved between their copies", async () => {
    const { copy } = clockedCopy();
    await copy.put("alice", "elevators:", { items: [item(1), item(2)], next: "c2" });
    await copy.put("alice", "elevators:c2", { items: [item(2), item(3)], next: "c3" });
    // A copy whose cursor leads back to a page already shown ends the walk.
    await copy.put("alice", "elevators:c3", { items: [item(4)], next: "c2" });
    const page = await listOver(copy).read(null);
    expect(page?.items.map((it) => it.id)).toEqual([1, 2, 3, 4]);
    expect(page?.next).toBeNull();
  });

  it.each<[string, (copy: MemoryPageCopy) => Promise<void>]>([
    ["there is no copy", async () => undefined],
    ["the copy is another agent's", (copy) => copy.put("bob", "elevators:", pages[""])],
    ["the copy is damaged", (copy) => copy.put("alice", "elevators:", { items: "1,2" })],
    ["the copy holds no records", (copy) => copy.put("alice", "elevators:", { items: [1, 2] })],
  ])("fails as the server did when %s", async (_name, prepare) => {
    const { copy } = clockedCopy();
    await prepare(copy);
    const { server, fetchPage } = fakeServer(pages);
    server.up = false;
    await expect(listOver(copy).wrap(fetchPage)(null)).rejects.toThrow(TypeError);
  });

  it("shows no copy for a failure the server answered, and keeps nothing without an agent", async () => {
    const { copy } = clockedCopy();
    await copy.put("alice", "elevators:", pages[""]);
    const refused = new Error("HTTP 500 Internal Server Error");
    const load = listOver(copy).wrap(async () => {
      throw refused;
    });
    await expect(load(null)).rejects.toBe(refused);

    const put = vi.spyOn(copy, "put");
    const anonymous = listOver(copy, null);
    await anonymous.wrap(fakeServer(pages).fetchPage)(null);
    expect(put).not.toHaveBeenCalled();
    expect(await anonymous.read(null)).toBeNull();
  });

  it("a failure to keep a copy leaves the page as the server gave it", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing: PageCopy = {
      put: async () => {
        throw "本地存储错误: disk I/O error";
      },
      get: async () => null,
    };
    expect(await listOver(failing).wrap(fakeServer(pages).fetchPage)(null)).toEqual(pages[""]);
    await settle();
    expect(console.warn).toHaveBeenCalledTimes(1);
  });
});

describe("a paged query over the copy", () => {
  it("says how old the oldest page shown is, and forgets it when the server answers", async () => {
    const answers: Page<string>[] = [
      { items: ["a"], next: "n", copiedAt: 7_000 },
      { items: ["b"], next: "m", copiedAt: 3_000 },
      { items: ["c"], next: null },
      { items: ["fresh"], next: null },
    ];
    const query = new PagedQuery<string>({ fetchPage: async () => answers.shift()! });
    await query.refresh();
    expect(query.getState().copiedAt).toBe(7_000);
    await query.fetchNext();
    expect(query.getState().copiedAt).toBe(3_000);
    await query.fetchNext();
    expect(query.getState()).toMatchObject({ items: ["a", "b", "c"], copiedAt: 3_000 });
    await query.refresh();
    expect(query.getState()).toMatchObject({ items: ["fresh"], copiedAt: null });
  });
});

describe("the copy's time", () => {
  it.each<[Date, string]>([
    [new Date(2027, 0, 3, 8, 5), "01-03 08:05"],
    [new Date(2026, 11, 31, 23, 59, 59), "12-31 23:59"],
  ])("%s reads %s", (at, text) => {
    expect(formatCopyTime(at.getTime())).toBe(text);
    expect(localCopyText(at.getTime())).toBe(`数据更新于 ${text}（本机副本）`);
  });
});
