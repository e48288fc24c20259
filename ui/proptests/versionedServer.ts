import { UnauthorizedError } from "../core/api/errors";
import type { BaselineReply, CommitRequest, LedgerRow } from "../core/records";
import type { SyncApi } from "../core/sync/SyncCoordinator";

export type SaveMode = "up" | "down" | "slow";
export type WriteKind = "field" | "commit" | "upsert";

/** One write that reached the server: whose login carried it and what it set. */
export interface ServerWrite {
  agent: string | null;
  id: string;
  via: WriteKind;
  /** The row's values before the write, field by field. */
  before: Record<string, unknown>;
  fields: Record<string, unknown>;
  /** The version the write made. */
  version: number;
  /** Whether the writer was told that version: a reply that names it reached them. */
  told: boolean;
  /** Which page wrote it, as the test names pages. */
  page: string;
}

/**
 * The company server as far as the queue meets it: rows with versions,
 * field saves, whole-row writes, the baseline and commits, one login at a
 * time. It is as unkind as the real one may be: replies that name no
 * version, replies lost after the write was done, a baseline that is down,
 * commits that fail, and (when `checksBase`) commits refused whose base
 * version is not the row's. Each write is logged for the invariants;
 * `onWrite` only watches.
 */
export class VersionedServer {
  readonly rows = new Map<string, LedgerRow>();
  readonly writes: ServerWrite[] = [];
  /** Every value each row's field has held, oldest first. */
  readonly history = new Map<string, unknown[]>();
  /** The agent whose token is valid; null after it expired. */
  agent: string | null = null;
  patchMode: SaveMode = "up";
  commitFailures = 0;
  baselineFailures = 0;
  /** Replies lost after the server carried the write out, per kind of write. */
  readonly lostReplies = new Map<WriteKind, number>();
  /** Commit and upsert replies name the written version. */
  namesVersions = true;
  /** A field save answers with the whole row (else with its id only). */
  patchGivesRow = true;
  /** Commits whose base version is not the row's are refused. */
  checksBase = true;
  private readonly slow: (() => void)[] = [];
  onWrite: (write: ServerWrite) => void = () => undefined;

  constructor(rows: LedgerRow[]) {
    for (const row of rows) {
      this.rows.set(row.id, structuredClone(row));
      for (const [field, value] of Object.entries(row)) {
        this.history.set(`${row.id}.${field}`, [value]);
      }
    }
  }

  /** Another agent or device changes a field. */
  change(id: string, field: keyof LedgerRow, value: string): void {
    this.write(null, id, "field", { [field]: value });
  }

  /** How many field saves hang now. */
  get hanging(): number {
    return this.slow.length;
  }

  /** Fails every field save still waiting. */
  releaseSlow(): void {
    for (const fail of this.slow.splice(0)) fail();
  }

  loseNextReply(kind: WriteKind): void {
    this.lostReplies.set(kind, (this.lostReplies.get(kind) ?? 0) + 1);
  }

  /** The client of one page; a dead page's requests fail without reaching anything. */
  client(alive: () => boolean, token: () => string | null, page = "main"): SyncApi {
    const guard = () => {
      if (!alive()) throw new TypeError("Failed to fetch");
      const agent = token();
      if (agent === null || agent !== this.agent) throw new UnauthorizedError();
      return agent;
    };
    // The write is done; whether its reply reaches the page is another matter.
    const answer = <T>(kind: WriteKind, write: ServerWrite, reply: T, names: boolean): T => {
      const lost = this.lostReplies.get(kind) ?? 0;
      if (lost > 0) {
        this.lostReplies.set(kind, lost - 1);
        throw new TypeError("Failed to fetch");
      }
      write.told = names;
      return reply;
    };
    return {
      updateLedgerRowField: async (id, field, value) => {
        // A network that is down or hangs answers before the server could.
        if (alive() && this.patchMode === "down") throw new TypeError("Failed to fetch");
        if (alive() && this.patchMode === "slow") {
          return new Promise((_, reject) => {
            this.slow.push(() => reject(new TypeError("Failed to fetch")));
          });
        }
        const agent = guard();
        const write = this.write(agent, id, "field", { [field]: value }, page);
        const row = structuredClone(this.rows.get(id)!);
        return answer("field", write, this.patchGivesRow ? row : { id }, this.patchGivesRow);
      },
      upsertLedgerRows: async (rows) => {
        const agent = guard();
        const writes = rows.map((row) => this.write(agent, row.id, "upsert", row, page));
        const reply = {
          rows: writes.map((w) =>
            this.namesVersions ? { id: w.id, version: String(w.version) } : { id: w.id },
          ),
        };
        const last = writes[writes.length - 1];
        return answer("upsert", last, reply, this.namesVersions);
      },
      syncBaseline: async (): Promise<BaselineReply> => {
        guard();
        if (this.baselineFailures > 0) {
          this.baselineFailures -= 1;
          throw new TypeError("Failed to fetch");
        }
        return {
          rows: [...this.rows.values()].map((row) => ({ id: row.id, version: row.version })),
        };
      },
      syncCommit: async (request: CommitRequest) => {
        const agent = guard();
        if (this.commitFailures > 0) {
          this.commitFailures -= 1;
          throw new Error("HTTP 500");
        }
        for (const op of request.ops) {
          const current = this.rows.get(op.id)?.version;
          if (this.checksBase && op.baseV && current !== undefined && op.baseV !== current) {
            throw new Error(`HTTP 409 版本冲突：${op.id}`);
          }
        }
        const writes = request.ops.map((op) =>
          this.write(agent, op.id, "commit", op.payload ?? {}, page),
        );
        const applied = writes.map((w, i) =>
          this.namesVersions
            ? { seq: request.ops[i].seq, id: w.id, version: String(w.version) }
            : { seq: request.ops[i].seq, id: w.id },
        );
        return answer("commit", writes[writes.length - 1], { applied }, this.namesVersions);
      },
    };
  }

  private write(
    agent: string | null,
    id: string,
    via: WriteKind,
    fields: Partial<LedgerRow>,
    page = "server",
  ): ServerWrite {
    const old = this.rows.get(id);
    if (!old) throw new Error(`no row ${id}`);
    const { version: _v, ...values } = fields;
    const before: Record<string, unknown> = {};
    for (const key of Object.keys(values)) before[key] = old[key as keyof LedgerRow];
    const version = Number(old.version) + 1;
    const write: ServerWrite = {
      agent,
      id,
      via,
      before,
      fields: structuredClone(values),
      version,
      told: false,
      page,
    };
    this.writes.push(write);
    this.onWrite(write);
    const row: LedgerRow = { ...old, ...structuredClone(values), id, version: String(version) };
    this.rows.set(id, row);
    for (const [field, value] of Object.entries(values)) {
      if (value === before[field]) continue;
      const key = `${id}.${field}`;
      this.history.set(key, [...(this.history.get(key) ?? []), value]);
    }
    return write;
  }
}
