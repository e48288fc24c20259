import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { LedgerKeeper, MemoryLedgerCopy, NativeLedgerCopy, type LedgerCopy } from "../core/copy";
import type { LedgerRow, LedgerRowsReply } from "../core/records";
import {
  MemoryOutbox,
  SAMPLE_LEDGER_ROWS,
  SyncCoordinator,
  type OutboxBridge,
  type SyncApi,
} from "../core/sync";
import { freshPage, installFakeShell } from "./syncFakes";

vi.setConfig({ testTimeout: 30_000 });

const [S1] = SAMPLE_LEDGER_ROWS;

function row(id: string, changes: Partial<LedgerRow> = {}): LedgerRow {
  return { ...structuredClone(S1), id, ...changes };
}

const unreachable = () => new TypeError("Failed to fetch");

/** A memory copy whose clock the test sets. */
function clockedCopy() {
  const clock = { now: 1_000 };
  return { clock, copy: new MemoryLedgerCopy(() => clock.now) };
}

describe("MemoryLedgerCopy", () => {
  it("keeps each agent's rows apart by id, with the time, without the password, and removes them", async () => {
    const { clock, copy } = clockedCopy();
    const kept = row("B", { version: 7 as unknown as string, cloudPlatformPassword: "Pw123" });
    await copy.put("alice", [kept, row("A")]);
    kept.company = "changed after it was kept";
    clock.now = 2_000;
    await copy.put("bob", [row("A", { company: "鲍勃的" })]);
    await copy.put("alice", [row("A", { company: "新的" })]);

    const alice = await copy.list("alice");
    expect(alice.map((c) => [c.row.id, c.row.company, c.syncedAt])).toEqual([
      ["A", "新的", 2_000],
      ["B", S1.company, 1_000],
    ]);
    expect(alice[1].row.version).toBe("7");
    expect("cloudPlatformPassword" in alice[1].row).toBe(false);
    expect((await copy.list("bob")).map((c) => c.row.company)).toEqual(["鲍勃的"]);
    expect(await copy.list("carol")).toEqual([]);

    await copy.remove("alice", ["B", "Z"]);
    expect((await copy.list("alice")).map((c) => c.row.id)).toEqual(["A"]);
    expect(await copy.list("bob")).toHaveLength(1);
    await expect(copy.put("alice", [{ ...row("C"), id: "" }])).rejects.toThrow();
  });
});

describe("NativeLedgerCopy", () => {
  it("waits for the store and calls the host's row commands; a damaged row read costs only itself", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let open = false;
    const copy = new NativeLedgerCopy(
      async (command, args) => {
        if (!open) throw "本机暂存库未初始化";
        calls.push([command, args]);
        if (command !== "mirror_list_rows") return 1;
        return [
          { row: row("A"), syncedAt: 42 },
          { row: { id: 7 }, syncedAt: 42 },
          { row: row("B"), syncedAt: "yesterday" },
          null,
          { syncedAt: 1 },
        ];
      },
      async () => {
        open = true;
      },
    );
    await copy.put("alice", [row("A")]);
    await copy.put("alice", []);
    await copy.remove("alice", ["A"]);
    await copy.remove("alice", []);
    expect(await copy.list("alice")).toEqual([{ row: row("A"), syncedAt: 42 }]);
    expect(calls).toEqual([
      ["mirror_put_rows", { userId: "alice", rows: [row("A")] }],
      ["mirror_delete_rows", { userId: "alice", ids: ["A"] }],
      ["mirror_list_rows", { userId: "alice" }],
    ]);
  });
});

/** A coordinator over the page's own outbox, without samples, and the keeper following it. */
function keptCoordinator(api: Partial<SyncApi>, copy: LedgerCopy, owner = { id: "alice" }) {
  const bridge = { available: false } as unknown as OutboxBridge;
  const coordinator = new SyncCoordinator({
    api: {
      updateLedgerRowField: vi.fn().mockRejectedValue(unreachable()),
      upsertLedgerRows: vi.fn().mockRejectedValue(unreachable()),
      syncBaseline: vi.fn().mockRejectedValue(unreachable()),
      syncCommit: vi.fn().mockRejectedValue(unreachable()),
      ...api,
    },
    bridge,
    outboxPath: async () => null,
    outbox: new MemoryOutbox([], []),
    seed: false,
  });
  const keeper = new LedgerKeeper(coordinator, copy, () => owner.id);
  keeper.follow();
  return { coordinator, keeper };
}

const copiedRows = async (copy: LedgerCopy, userId = "alice") =>
  Object.fromEntries((await copy.list(userId)).map((c) => [c.row.id, c]));

describe("LedgerKeeper", () => {
  it("copies each row the page learns: list pages, field saves and commits, each when learnt", async () => {
    const { clock, copy } = clockedCopy();
    const commit = vi.fn();
    const { coordinator, keeper } = keptCoordinator(
      {
        updateLedgerRowField: vi
          .fn()
          .mockResolvedValue(row("A", { owner: "新联系人", version: "3" })),
        syncBaseline: vi.fn().mockResolvedValue({ rows: [{ id: "B", version: "1" }] }),
        syncCommit: commit,
      },
      copy,
    );
    await coordinator.startSession("alice");
    coordinator.rememberServerRows([row("A", { version: "1" }), row("B", { version: "1" })]);
    await keeper.settled();
    clock.now = 2_000;
    expect(await coordinator.editRow(row("A")).save("owner", "新联系人")).toEqual({
      kind: "saved",
    });
    await keeper.settled();
    let copied = await copiedRows(copy);
    expect(copied.A).toMatchObject({ row: { owner: "新联系人", version: "3" }, syncedAt: 2_000 });
    expect(copied.B.syncedAt).toBe(1_000);

    // An edit queued offline is not the server's: the copy keeps the server's row until it commits.
    vi.mocked(coordinator["api"].updateLedgerRowField).mockRejectedValueOnce(unreachable());
    commit.mockImplementation(async ({ ops }) => ({
      applied: [{ seq: ops[0].seq, id: "B", version: "2" }],
    }));
    clock.now = 3_000;
    await coordinator.editRow(row("B", { version: "1" })).save("note", "已联系");
    await coordinator.settled();
    await keeper.settled();
    copied = await copiedRows(copy);
    expect(coordinator.view().pendingCount).toBe(0);
    expect(copied.B).toMatchObject({ row: { note: "已联系", version: "2" }, syncedAt: 3_000 });
  });

  it("removes a row the server no longer has, and only from the agent's copy", async () => {
    const { copy } = clockedCopy();
    await copy.put("bob", [row("A")]);
    const { coordinator, keeper } = keptCoordinator(
      { syncBaseline: vi.fn().mockResolvedValue({ rows: [] }) },
      copy,
    );
    await coordinator.startSession("alice");
    coordinator.rememberServerRows([row("A", { version: "1" }), row("B", { version: "1" })]);
    await coordinator.editRow(row("A", { version: "1" })).save("note", "已联系");
    await coordinator.settled();
    expect(coordinator.view().conflictOps).toHaveLength(1);
    await keeper.settled();
    expect(Object.keys(await copiedRows(copy))).toEqual(["B"]);
    expect(Object.keys(await copiedRows(copy, "bob"))).toEqual(["A"]);

    keeper.forget("B");
    await keeper.settled();
    expect(await copy.list("alice")).toEqual([]);
  });

  it("seeds only rows the page does not know, keeps the copy's time, and shows the agent's copy only", async () => {
    const { clock, copy } = clockedCopy();
    await copy.put("alice", [row("A", { version: "1", company: "副本里的" })]);
    clock.now = 5_000;
    await copy.put("alice", [row("B", { version: "4", company: "副本里的" })]);
    await copy.put("bob", [row("C")]);
    const owner = { id: "alice" };
    const { coordinator, keeper } = keptCoordinator({}, copy, owner);
    await coordinator.startSession("alice");
    coordinator.rememberServerRows([row("B", { version: "5", company: "服务器的" })]);
    await keeper.settled();
    clock.now = 9_000;

    const shown = await keeper.show();
    expect(shown?.copiedAt).toBe(1_000);
    expect(shown?.rows.map((r) => r.id)).toEqual(["A", "B"]);
    // The page's fresher row stays the authority; the copied one only fills a gap.
    expect(coordinator.shownRow(row("B")).company).toBe("服务器的");
    expect(coordinator.shownRow(row("A", { company: "?" })).company).toBe("副本里的");
    await keeper.settled();
    expect((await copiedRows(copy)).A.syncedAt).toBe(1_000);

    owner.id = "carol";
    expect(await keeper.show()).toBeNull();
  });

  it("shows the copy for an unreachable server only, and the server's failure when nothing is copied", async () => {
    const { copy } = clockedCopy();
    const { keeper } = keptCoordinator({}, copy);
    const down = keeper.wrap(
      async () => {
        throw unreachable();
      },
      (err) => err instanceof TypeError,
    );
    await expect(down(null)).rejects.toThrow(TypeError);
    await copy.put("alice", [row("A")]);
    expect(await down(null)).toMatchObject({
      items: [expect.objectContaining({ id: "A", company: S1.company })],
      next: null,
      copiedAt: 1_000,
    });
    await expect(down("c2")).rejects.toThrow(TypeError);
    const refused = keeper.wrap(
      async () => {
        throw new Error("HTTP 500");
      },
      (err) => err instanceof TypeError,
    );
    await expect(refused(null)).rejects.toThrow("HTTP 500");
  });
});

/**
 * A desktop host whose store file outlives the page: the row copy is kept
 * here across page loads, as the agent's file is across starts.
 */
function fakeHostWithMirror() {
  const mirror = new Map<string, Map<string, { row: LedgerRow; syncedAt: number }>>();
  const install = () => {
    installFakeShell();
    const base = window.__VQR_SHELL__!.invoke;
    window.__VQR_SHELL__!.invoke = async (command, args) => {
      const a = (args ?? {}) as { userId: string; rows?: LedgerRow[]; ids?: string[] };
      let own = mirror.get(a.userId);
      if (command.startsWith("mirror_") && !own) mirror.set(a.userId, (own = new Map()));
      if (command === "mirror_put_rows") {
        for (const r of a.rows!) own!.set(r.id, { row: structuredClone(r), syncedAt: Date.now() });
        return a.rows!.length;
      }
      if (command === "mirror_delete_rows") return a.ids!.filter((id) => own!.delete(id)).length;
      if (command === "mirror_list_rows") {
        return [...own!.keys()].sort().map((id) => structuredClone(own!.get(id)));
      }
      return base(command, args);
    };
  };
  return { mirror, install };
}

/** The machine's clock at a local time, so the copy's line reads it back. */
function clockAt(day: number, hour: number, minute: number) {
  vi.spyOn(Date, "now").mockReturnValue(new Date(2027, 0, day, hour, minute).getTime());
}

type FreshPage = Awaited<ReturnType<typeof freshPage>>;

/** A page load of the workbench's ledger for `agent`; `before` sets up its server first. */
async function startPage(
  host: ReturnType<typeof fakeHostWithMirror>,
  agent: string,
  before: (page: FreshPage) => void,
) {
  host.install();
  const page = await freshPage();
  page.api.SessionStore.set("t", agent);
  const [{ default: LedgerPage }, { ledgerKeeper }, { networkState }] = await Promise.all([
    import("../screens/ledger/LedgerPage"),
    import("../core/copy"),
    import("../core/net"),
  ]);
  ledgerKeeper.follow();
  await page.syncCoordinator.startSession(agent);
  vi.spyOn(page.apiClient, "syncBaseline").mockRejectedValue(unreachable());
  before(page);
  const { ToastCenter } = page.kit;
  const view = render(
    <ToastCenter>
      <LedgerPage />
    </ToastCenter>,
  );
  return { ...page, ledgerKeeper, networkState, unmount: view.unmount, user: userEvent.setup() };
}

function serve(all: LedgerRow[]) {
  return async (options: { cursor?: string; pageSize?: number } = {}) => {
    const start = options.cursor ? Number(options.cursor.slice(1)) : 0;
    const size = options.pageSize ?? 50;
    const next = start + size < all.length ? `c${start + size}` : undefined;
    return {
      rows: structuredClone(all.slice(start, start + size)),
      meta: next ? { nextCursor: next } : {},
    } satisfies LedgerRowsReply;
  };
}

const companies = () =>
  (screen.getAllByRole("row").slice(1) as HTMLTableRowElement[]).map(
    (r) => r.cells[1].querySelector(".cell-primary")?.textContent,
  );
const copyLine = () => document.querySelector("[data-local-copy]")?.textContent ?? null;
const captions = () =>
  [...document.querySelectorAll(".summary-card")].map((c) => c.firstElementChild?.textContent);

afterEach(() => vi.restoreAllMocks());

describe("the ledger offline", () => {
  const server = ["一", "二", "三", "四", "五"].map((n, i) =>
    row(`01JCOPY000${i}`, { company: `${n}号物业`, version: String(10 + i) }),
  );

  it("shows every row seen with the copy's time, searches it, edits a copied row against its version, and reloads when the server answers", async () => {
    const host = fakeHostWithMirror();
    clockAt(3, 8, 5);
    const day1 = await startPage(host, "alice", (p) =>
      vi.spyOn(p.apiClient, "listLedgerRows").mockImplementation(serve(server)),
    );
    await screen.findByText("一号物业");
    for (const shown of ["三号物业", "五号物业"]) {
      clockAt(3, 9, 40);
      await day1.user.click(screen.getByRole("button", { name: "加载更多（keyset 游标）" }));
      await screen.findByText(shown);
    }
    expect(copyLine()).toBeNull();
    await day1.ledgerKeeper.settled();
    day1.unmount();

    // The next morning the workbench starts with the server unreachable.
    clockAt(4, 7, 30);
    let list!: MockInstance;
    const day2 = await startPage(host, "alice", (p) => {
      list = vi.spyOn(p.apiClient, "listLedgerRows").mockRejectedValue(unreachable());
    });
    await screen.findByText("五号物业");
    expect(companies()).toEqual(server.map((r) => r.company));
    expect(copyLine()).toBe("数据更新于 01-03 08:05（本机副本）");
    expect(captions()).toEqual([
      "业务单数（本机副本）",
      "电梯总台数（本机副本）",
      "合同总价合计（本机副本）",
      "数据来源",
    ]);
    expect(document.querySelector(".toast-message")).toBeNull();

    await day2.user.type(screen.getByLabelText("搜索台账"), "四号");
    expect(companies()).toEqual(["四号物业"]);
    await day2.user.clear(screen.getByLabelText("搜索台账"));

    // An edit of a copied row is queued against the copy's version.
    vi.spyOn(day2.apiClient, "updateLedgerRowField").mockRejectedValue(unreachable());
    await day2.user.click(screen.getByText("二号物业"));
    const sheet = await screen.findByRole("dialog");
    const owner = within(sheet).getByLabelText("甲方联系人");
    await day2.user.clear(owner);
    await day2.user.type(owner, "离线改的");
    await day2.user.tab();
    await screen.findByText("网络不可用，修改已暂存待同步");
    const [entry] = day2.syncCoordinator.snapshot().entries;
    expect(entry).toMatchObject({ id: server[1].id, baseV: "11", fields: { owner: "离线改的" } });
    await day2.user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(companies()).toEqual(server.map((r) => r.company));
    expect(screen.getByText("离线改的")).toBeInTheDocument();

    // The server answers again: the screen asks it, and the copy's line goes.
    list.mockReset().mockImplementation(serve([row("01JCOPY0009", { company: "新物业" })]));
    act(() => day2.networkState.reportUnreachable());
    await act(async () => day2.networkState.reportReached());
    await screen.findByText("新物业");
    expect(copyLine()).toBeNull();
    expect(captions()[0]).toBe("业务单数");
    day2.unmount();

    // Another agent on this machine finds nothing of alice's.
    const other = await startPage(host, "bob", (p) =>
      vi.spyOn(p.apiClient, "listLedgerRows").mockRejectedValue(unreachable()),
    );
    await screen.findByText("台账加载失败（Velmo 未起/数据路由 501），展示本地合并缓存");
    expect(screen.queryByText("一号物业")).toBeNull();
    expect(copyLine()).toBeNull();
    other.networkState.reportReached();
  });
});
