import { vi } from "vitest";
import { HttpStatusError } from "../core/api/errors";
import type { BaselineReply, CommitRequest, LedgerRow, OpStatus, OutboxOp } from "../core/records";
import {
  SAMPLE_LEDGER_ROWS,
  SyncCoordinator,
  type CommitAckResult,
  type OutboxBridge,
  type NativeOutboxEntry,
  type NativeOutboxListing,
  type SyncCoordinatorOptions,
} from "../core/sync";

/** A promise whose settling the test decides. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The server as the coordinator sees it: baseline versions, field saves, commits, upserts. */
export class FakeSyncApi {
  /** The rows the server holds, by version; it starts with the sample rows. */
  versions = new Map<string, string>(SAMPLE_LEDGER_ROWS.map((row) => [row.id, row.version]));
  commits: CommitRequest[] = [];
  upserts: LedgerRow[][] = [];
  patches: [string, string, unknown][] = [];
  patchFails = true;
  upsertFails = true;
  baselineFails = false;
  baselineCalls = 0;
  /** Commit replies leave out the committed version when false. */
  namesVersions = true;
  /** Commit numbers (1-based, counted over the api's life) that fail, and with what. */
  failingCommits = new Map<number, Error>();
  /** When set, each commit waits for the test to let it through. */
  commitGate: (() => Promise<void>) | null = null;
  /** Rows the baseline lists with a null version. */
  nullVersions = new Set<string>();
  /** Versions go out as JSON numbers, as some servers send them. */
  numericVersions = false;
  /** When set, a commit is answered with this instead of naming what it applied. */
  commitReply: ((request: CommitRequest) => unknown) | null = null;

  /** Another agent deletes the row: the baseline omits it and its field writes answer 404. */
  deleteRow(id: string) {
    this.versions.delete(id);
  }

  private version(text: string): string {
    return (this.numericVersions ? Number(text) : text) as unknown as string;
  }

  failCommit(n: number, err: Error = new Error("HTTP 500")) {
    this.failingCommits.set(n, err);
  }

  private bump(id: string): string {
    const next = String(Number(this.versions.get(id) ?? "1000") + 1);
    this.versions.set(id, next);
    return next;
  }

  updateLedgerRowField = vi.fn(async (id: string, field: string, value: unknown) => {
    this.patches.push([id, field, value]);
    if (this.patchFails) throw new TypeError("Couldn't connect to server");
    if (!this.versions.has(id)) throw new HttpStatusError(404, "Not Found", "台账行不存在");
    return { id, [field]: value, version: this.version(this.bump(id)) };
  });

  upsertLedgerRows = vi.fn(async (rows: LedgerRow[]) => {
    this.upserts.push(structuredClone(rows));
    if (this.upsertFails) throw new Error("HTTP 503");
    return { rows: rows.map((row) => ({ ...row, version: this.bump(row.id) })) };
  });

  syncBaseline = vi.fn(async (): Promise<BaselineReply> => {
    this.baselineCalls += 1;
    if (this.baselineFails) throw new Error("Failed to fetch");
    return {
      rows: [...this.versions].map(([id, version]) => ({
        id,
        version: this.nullVersions.has(id) ? (null as unknown as string) : this.version(version),
      })),
    };
  });

  syncCommit = vi.fn(async (request: CommitRequest) => {
    this.commits.push(structuredClone(request));
    if (this.commitGate) await this.commitGate();
    const failure = this.failingCommits.get(this.commits.length);
    if (failure) throw failure;
    if (this.commitReply) return this.commitReply(request);
    const applied = request.ops.map((op) => {
      const version = this.version(this.bump(op.id));
      return this.namesVersions ? { seq: op.seq, id: op.id, version } : { seq: op.seq, id: op.id };
    });
    return { applied };
  });
}

/**
 * The host's outbox as a script: it numbers entries and answers as told,
 * without deciding anything itself (the real host stands in for that in the
 * property test). Every call is logged.
 */
export class ScriptedOutbox implements OutboxBridge {
  readonly available = true;
  initialized = false;
  calls: string[] = [];
  initPaths: string[] = [];
  initGate: Promise<void> | null = null;
  listing: NativeOutboxListing = { entries: [], unreadable: 0 };
  /** The next replies of "sync_enqueue": a number, or an error to reject with. */
  enqueueReplies: (number | Error)[] = [];
  markReply: boolean | Error = true;
  markSentReply: boolean | Error = true;
  commitAckReply: CommitAckResult | Error = "removed";
  private last = 0;

  async init(dbPath: string) {
    this.calls.push("init");
    this.initPaths.push(dbPath);
    if (this.initGate) await this.initGate;
    this.initialized = true;
  }

  async enqueue(userId: string, op: OutboxOp) {
    this.calls.push(`enqueue ${userId} ${op.id} ${op.baseV ?? "-"} onto ${op.onto ?? "-"}`);
    const reply = this.enqueueReplies.shift() ?? ++this.last;
    if (reply instanceof Error) throw reply;
    this.last = Math.max(this.last, reply);
    return reply;
  }

  /** How many of the next "sync_list" calls fail. */
  listFailures = 0;

  async list(userId: string) {
    this.calls.push(`list ${userId}`);
    if (this.listFailures > 0) {
      this.listFailures -= 1;
      throw new Error("本地存储错误: database is locked (SQLITE_BUSY)");
    }
    return structuredClone(this.listing);
  }

  async mark(seq: number, status: OpStatus, retry: number) {
    this.calls.push(`mark ${seq} ${status} ${retry}`);
    if (this.markReply instanceof Error) throw this.markReply;
    return this.markReply;
  }

  async markSent(seq: number, sent = true) {
    this.calls.push(sent ? `markSent ${seq}` : `markUnsent ${seq}`);
    if (this.markSentReply instanceof Error) throw this.markSentReply;
    return this.markSentReply;
  }

  async commitAck(seq: number, _payload: unknown, version: string | null) {
    this.calls.push(`commitAck ${seq} ${version}`);
    if (this.commitAckReply instanceof Error) throw this.commitAckReply;
    return this.commitAckReply;
  }

  /** One write of the host's: logged as the two calls it stands for, answered as they are. */
  async commitAckSend(seq: number, _payload: unknown, version: string | null, next: number) {
    this.calls.push(`commitAck ${seq} ${version}`, `markSent ${next}`);
    if (this.commitAckReply instanceof Error) throw this.commitAckReply;
    if (this.markSentReply instanceof Error) throw this.markSentReply;
    return { settled: this.commitAckReply, sent: this.markSentReply };
  }

  async resolve(seq: number, local: boolean, _shown?: unknown) {
    this.calls.push(`resolve ${seq} ${local}`);
  }
}

/** A bridge outside the shell: nothing is available. */
export const NO_SHELL: OutboxBridge = {
  available: false,
  initialized: false,
  init: async () => undefined,
  enqueue: async () => null,
  list: async () => null,
  mark: async () => false,
  markSent: async () => false,
  commitAck: async () => "missing",
  commitAckSend: async () => ({ settled: "missing", sent: false }),
  resolve: async () => undefined,
};

export function entry(seq: number, id: string, changes: Partial<NativeOutboxEntry> = {}) {
  return {
    seq,
    id,
    op: "upsert",
    payload: rowWith(id),
    baseV: "1001",
    localTs: 1_700_000_000_000,
    retry: 0,
    status: "pending",
    ...changes,
  } satisfies NativeOutboxEntry;
}

export const ROW1 = SAMPLE_LEDGER_ROWS[0];

export function rowWith(id: string, changes: Partial<LedgerRow> = {}): LedgerRow {
  const base = SAMPLE_LEDGER_ROWS.find((r) => r.id === id) ?? { ...ROW1, id, bizNo: null };
  return { ...structuredClone(base), ...changes };
}

export function makeCoordinator(
  overrides: Partial<SyncCoordinatorOptions> & { api?: FakeSyncApi } = {},
) {
  const api = overrides.api ?? new FakeSyncApi();
  const bridge = overrides.bridge ?? NO_SHELL;
  const coordinator = new SyncCoordinator({
    outboxPath: async () => "/data/vqr/vqr_outbox.sqlite3",
    online: true,
    now: () => Date.UTC(2026, 9, 20, 6, 5),
    ...overrides,
    api,
    bridge,
  });
  return { coordinator, api, bridge };
}

/** A desktop shell whose outbox holds `listing` for every agent; it logs every command. */
export function installFakeShell(
  listing: NativeOutboxListing = { entries: [], unreadable: 0 },
  options: { refuseEnqueue?: string } = {},
) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  let next = 100;
  window.__VQR_SHELL__ = {
    invoke: async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === "plugin:path|resolve_directory") return "/data/vqr";
      if (command === "sync_list") return structuredClone(listing);
      if (command === "sync_enqueue") {
        if (options.refuseEnqueue) throw new Error(options.refuseEnqueue);
        return ++next;
      }
      if (command === "sync_mark" || command === "sync_mark_sent") return true;
      if (command === "sync_commit_ack") return "removed";
      if (command === "sync_commit_ack_send") return { settled: "removed", sent: true };
      return null;
    },
  };
  return calls;
}

/**
 * The page's modules loaded afresh, so the shared coordinator starts as a
 * new page's would: with the samples, or inside a fake shell when one is
 * installed first.
 */
export async function freshPage() {
  vi.resetModules();
  const [api, sync, kit] = await Promise.all([
    import("../core/api"),
    import("../core/sync"),
    import("../kit"),
  ]);
  return { api, apiClient: api.apiClient, syncCoordinator: sync.syncCoordinator, kit };
}
