import { UnauthorizedError } from "../core/api/errors";
import type { BaselineReply, CommitRequest, LedgerRow } from "../core/records";
import type { SyncApi } from "../core/sync/SyncCoordinator";

export type SaveMode = "up" | "down" | "slow";

/** One write that reached the server: whose login carried it and what it set. */
export interface ServerWrite {
  agent: string | null;
  id: string;
  via: "field" | "commit" | "upsert";
  /** The row's values before the write, field by field. */
  before: Record<string, unknown>;
  fields: Record<string, unknown>;
}

/**
 * The company server as far as the queue meets it: rows with versions,
 * field saves, whole-row writes, the baseline and commits, one login at a
 * time. Each write is logged for the invariants; `onWrite` may veto nothing,
 * it only watches.
 */
export class VersionedServer {
  readonly rows = new Map<string, LedgerRow>();
  readonly writes: ServerWrite[] = [];
  /** The agent whose token is valid; null after it expired. */
  agent: string | null = null;
  patchMode: SaveMode = "up";
  commitFailures = 0;
  namesVersions = true;
  private readonly slow: (() => void)[] = [];
  onWrite: (write: ServerWrite) => void = () => undefined;

  constructor(rows: LedgerRow[]) {
    for (const row of rows) this.rows.set(row.id, structuredClone(row));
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

  /** The client of one page; a dead page's requests fail without reaching anything. */
  client(alive: () => boolean, token: () => string | null): SyncApi {
    const guard = () => {
      if (!alive()) throw new TypeError("Failed to fetch");
      const agent = token();
      if (agent === null || agent !== this.agent) throw new UnauthorizedError();
      return agent;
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
        const row = this.write(agent, id, "field", { [field]: value });
        return { id, version: row.version };
      },
      upsertLedgerRows: async (rows) => {
        const agent = guard();
        const saved = rows.map((row) => this.write(agent, row.id, "upsert", row));
        return { rows: saved.map((row) => ({ id: row.id, version: row.version })) };
      },
      syncBaseline: async (): Promise<BaselineReply> => {
        guard();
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
        const applied = request.ops.map((op) => {
          const row = this.write(agent, op.id, "commit", op.payload ?? {});
          return this.namesVersions
            ? { seq: op.seq, id: op.id, version: row.version }
            : { seq: op.seq, id: op.id };
        });
        return { applied };
      },
    };
  }

  private write(
    agent: string | null,
    id: string,
    via: ServerWrite["via"],
    fields: Partial<LedgerRow>,
  ): LedgerRow {
    const old = this.rows.get(id);
    if (!old) throw new Error(`no row ${id}`);
    const { version: _v, ...values } = fields;
    const before: Record<string, unknown> = {};
    for (const key of Object.keys(values)) before[key] = old[key as keyof LedgerRow];
    const write: ServerWrite = { agent, id, via, before, fields: structuredClone(values) };
    this.writes.push(write);
    this.onWrite(write);
    const row: LedgerRow = {
      ...old,
      ...structuredClone(values),
      id,
      version: String(Number(old.version) + 1),
    };
    this.rows.set(id, row);
    return row;
  }
}
