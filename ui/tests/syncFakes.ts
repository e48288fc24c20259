import { vi } from "vitest";
import type { BaselineReply, CommitRequest, LedgerRow, OutboxOp } from "../core/records";
import {
  SAMPLE_LEDGER_ROWS,
  SyncCoordinator,
  type NativeOutbox,
  type NativeOutboxEntry,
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

/** The server as the coordinator sees it: baseline versions, commits, upserts. */
export class FakeSyncApi {
  versions = new Map<string, string>();
  commits: CommitRequest[] = [];
  upserts: LedgerRow[][] = [];
  upsertFails = true;
  baselineFails = false;
  /** Commit numbers (1-based, counted over the api's life) that fail. */
  failingCommits = new Set<number>();
  /** When set, each commit waits for the test to let it through. */
  commitGate: (() => Promise<void>) | null = null;

  upsertLedgerRows = vi.fn(async (rows: LedgerRow[]) => {
    this.upserts.push(structuredClone(rows));
    if (this.upsertFails) throw new Error("HTTP 503");
    return { rows };
  });

  syncBaseline = vi.fn(async (): Promise<BaselineReply> => {
    if (this.baselineFails) throw new Error("Failed to fetch");
    return { rows: [...this.versions].map(([id, version]) => ({ id, version })) };
  });

  syncCommit = vi.fn(async (request: CommitRequest) => {
    this.commits.push(structuredClone(request));
    if (this.commitGate) await this.commitGate();
    if (this.failingCommits.has(this.commits.length)) throw new Error("HTTP 500");
    const applied = request.ops.map((op) => {
      const next = String(Number(this.versions.get(op.id) ?? "1000") + 1);
      this.versions.set(op.id, next);
      return { seq: op.seq, id: op.id, version: next };
    });
    return { applied };
  });
}

/** The host's outbox: numbers entries, merges into the user's newest waiting entry. */
export class FakeOutbox implements NativeOutbox {
  initialized = false;
  entries: (NativeOutboxEntry & { userId: string })[] = [];
  calls: string[] = [];
  initPaths: string[] = [];
  private last = 0;
  initGate: Promise<void> | null = null;

  constructor(readonly available = true) {}

  async init(dbPath: string) {
    this.calls.push("init");
    this.initPaths.push(dbPath);
    if (this.initGate) await this.initGate;
    this.initialized = true;
  }

  async enqueue(userId: string, op: OutboxOp) {
    this.calls.push(`enqueue ${op.id}`);
    if (!this.initialized) throw new Error("sync 未初始化：先调 sync_init");
    const waiting = this.entries.filter((e) => e.userId === userId && e.status === "pending");
    const newest = waiting[waiting.length - 1];
    if (newest && newest.op === "upsert" && newest.id === op.id && op.op === "upsert") {
      newest.payload = structuredClone(op.payload);
      if (op.baseV !== undefined) newest.baseV = op.baseV;
      return newest.seq;
    }
    const seq = ++this.last;
    this.entries.push({
      userId,
      seq,
      op: op.op,
      id: op.id,
      payload: structuredClone(op.payload) ?? null,
      baseV: op.baseV ?? null,
      localTs: 1_700_000_000_000 + seq,
      retry: 0,
      status: "pending",
    });
    return seq;
  }

  async ack(seqs: number[]) {
    if (seqs.length === 0) return;
    this.calls.push(`ack ${seqs.join(",")}`);
    this.entries = this.entries.filter((e) => !seqs.includes(e.seq));
  }

  async resolve(seq: number, local: boolean) {
    this.calls.push(`resolve ${seq} ${local}`);
    if (local) this.entries.forEach((e) => e.seq === seq && (e.status = "pending"));
    else this.entries = this.entries.filter((e) => e.seq !== seq);
  }

  async list(userId: string) {
    this.calls.push(`list ${userId}`);
    return this.entries
      .filter((e) => e.userId === userId)
      .map(({ userId: _omit, ...entry }) => structuredClone(entry));
  }

  seqsOf(userId: string) {
    return this.entries.filter((e) => e.userId === userId).map((e) => e.seq);
  }
}

export const ROW1 = SAMPLE_LEDGER_ROWS[0];

export function rowWith(id: string, changes: Partial<LedgerRow> = {}): LedgerRow {
  const base = SAMPLE_LEDGER_ROWS.find((r) => r.id === id) ?? { ...ROW1, id, bizNo: null };
  return { ...structuredClone(base), ...changes };
}

export function makeCoordinator(
  overrides: Partial<SyncCoordinatorOptions> & { api?: FakeSyncApi; bridge?: NativeOutbox } = {},
) {
  const api = overrides.api ?? new FakeSyncApi();
  const bridge = overrides.bridge ?? new FakeOutbox(false);
  const coordinator = new SyncCoordinator({
    userId: () => "agent-1",
    outboxPath: async () => "/data/vqr/vqr_outbox.sqlite3",
    online: true,
    now: () => Date.UTC(2026, 9, 20, 6, 5),
    ...overrides,
    api,
    bridge,
  });
  return { coordinator, api, bridge };
}
