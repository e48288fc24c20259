import { HttpStatusError, RefusedError, UnauthorizedError } from "../core/api/errors";
import type { BaselineReply, CommitRequest, LedgerRow } from "../core/records";
import { canonical } from "../core/sync/journal/commitKey";
import type { SyncApi } from "../core/sync/SyncCoordinator";

export type SaveMode = "up" | "down" | "slow" | "late";
export type WriteKind = "field" | "commit" | "upsert";
/** How the server refuses: a status with a reason, or a 200 whose envelope says no. */
export type Refusal = 400 | 413 | 422 | "okFalse";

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

/** A connection that could not be made: the request never left. */
const NO_CONNECTION = () => new TypeError("Couldn't connect to server");
/** The connection went after the request was sent: it may have been carried out. */
const LOST = () => new TypeError("Failed to fetch");

/**
 * The company server as far as the queue meets it: rows with versions,
 * field saves, whole-row writes, the baseline and commits, one login at a
 * time. It is as unkind as the real one may be: replies that name no
 * version or give it as a number, replies lost after the write was done,
 * late replies, a baseline that is down or leaves a row out, commits that
 * fail or are answered without being applied, refusals, rows deleted by
 * another agent, and (when `checksBase`) commits refused whose base version
 * is not the row's. Each write is logged for the invariants; `onWrite` only
 * watches.
 */
export class VersionedServer {
  readonly rows = new Map<string, LedgerRow>();
  readonly writes: ServerWrite[] = [];
  /** Every value each row's field has held, oldest first. */
  readonly history = new Map<string, unknown[]>();
  /** Rows another agent deleted; nothing may make them again. */
  readonly deleted = new Set<string>();
  /** Rows a baseline left out or gave without a version: a conflict of them has a cause. */
  readonly unlisted = new Set<string>();
  /** Agent and row of every request that was, or may have been, carried out. */
  readonly mayHaveReached = new Set<string>();
  /** The agent whose token is valid; null after it expired. */
  agent: string | null = null;
  patchMode: SaveMode = "up";
  commitFailures = 0;
  baselineFailures = 0;
  /** The next baselines leave these out, or give them without a version (null). */
  readonly baselineGaps: { id: string; as: "omit" | "null" }[] = [];
  /** Commits answered 2xx without being applied. */
  unconfirmedCommits = 0;
  readonly refusals = new Map<"field" | "commit", Refusal[]>();
  /** Replies lost after the server carried the write out, per kind of write. */
  readonly lostReplies = new Map<WriteKind, number>();
  /** Unreachable answers (503, no connection, lost replies) given since `resetUnreachable`. */
  unreachableAnswers = 0;
  /** Commit and upsert replies name the written version. */
  namesVersions = true;
  /** A field save answers with the whole row (else with its id only). */
  patchGivesRow = true;
  /** Commits whose base version is not the row's are refused. */
  checksBase = true;
  /** Versions go out as JSON numbers. */
  numericVersions = false;
  /**
   * Commits carrying an `Idempotency-Key` this agent's applied commit had
   * are answered from memory, as the development server does; a key with
   * another body is a 422.
   */
  honoursKeys = true;
  /** Per agent and key: the body applied under it and the reply given. */
  private readonly keyed = new Map<string, { body: string; reply: unknown; write: ServerWrite }>();
  /** Repeats answered from memory, and keys sent again with another body. */
  repeatsAnswered = 0;
  readonly keysReused: string[] = [];
  private readonly slow: (() => void)[] = [];
  onWrite: (write: ServerWrite) => void = () => undefined;
  /** A write that made a deleted row again; the invariants read it. */
  onRecreate: (id: string, via: WriteKind, agent: string | null) => void = () => undefined;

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
    if (!this.rows.has(id)) return;
    this.write(null, id, "field", { [field]: value });
  }

  /** Another agent deletes the row. */
  remove(id: string): void {
    if (!this.rows.delete(id)) return;
    this.deleted.add(id);
  }

  /** How many field saves hang now. */
  get hanging(): number {
    return this.slow.length;
  }

  /** Ends every field save still waiting: a slow one fails, a late one arrives and answers. */
  releaseSlow(): void {
    for (const end of this.slow.splice(0)) end();
  }

  loseNextReply(kind: WriteKind): void {
    this.lostReplies.set(kind, (this.lostReplies.get(kind) ?? 0) + 1);
  }

  refuseNext(via: "field" | "commit", how: Refusal): void {
    this.refusals.set(via, [...(this.refusals.get(via) ?? []), how]);
  }

  private version(n: number | string): string {
    return (this.numericVersions ? Number(n) : String(n)) as unknown as string;
  }

  private refusal(via: "field" | "commit"): Error | null {
    const how = this.refusals.get(via)?.shift();
    if (how === undefined) return null;
    const reason = "字段「note」过长（不超过 4000 字节）";
    return how === "okFalse" ? new RefusedError(reason) : new HttpStatusError(how, "", reason);
  }

  /** The client of one page; a dead page's requests fail without reaching anything. */
  client(alive: () => boolean, token: () => string | null, page = "main"): SyncApi {
    const guard = () => {
      if (!alive()) throw NO_CONNECTION();
      const agent = token();
      if (agent === null || agent !== this.agent) throw new UnauthorizedError();
      return agent;
    };
    // The write is done; whether its reply reaches the page is another matter.
    const answer = <T>(kind: WriteKind, write: ServerWrite, reply: T, names: boolean): T => {
      const lost = this.lostReplies.get(kind) ?? 0;
      if (lost > 0) {
        this.lostReplies.set(kind, lost - 1);
        this.unreachableAnswers += 1;
        this.mayHaveReached.add(`${write.agent}:${write.id}`);
        throw LOST();
      }
      write.told = names;
      return reply;
    };
    const fieldSave = (agent: string, id: string, field: string, value: unknown) => {
      const refused = this.refusal("field");
      if (refused) throw refused;
      if (!this.rows.has(id)) throw new HttpStatusError(404, "Not Found", "台账行不存在");
      const write = this.write(agent, id, "field", { [field]: value }, page);
      const row = this.rows.get(id)!;
      const reply = this.patchGivesRow
        ? { ...structuredClone(row), version: this.version(row.version) }
        : { id };
      return answer("field", write, reply, this.patchGivesRow);
    };
    return {
      updateLedgerRowField: async (id, field, value) => {
        // A network that is down or hangs answers before the server could.
        if (alive() && this.patchMode === "down") {
          this.unreachableAnswers += 1;
          throw NO_CONNECTION();
        }
        if (alive() && this.patchMode === "slow") {
          return new Promise((_, reject) => {
            this.slow.push(() => reject(NO_CONNECTION()));
          });
        }
        const agent = guard();
        if (this.patchMode === "late") {
          // Carried with the token it left with, answered at the release.
          return new Promise((resolve, reject) => {
            this.slow.push(() => {
              // A page that died meanwhile took its connection with it.
              if (!alive()) return reject(NO_CONNECTION());
              try {
                resolve(fieldSave(agent, id, field, value));
              } catch (err) {
                reject(err);
              }
            });
          });
        }
        return fieldSave(agent, id, field, value);
      },
      upsertLedgerRows: async (rows) => {
        const agent = guard();
        const writes = rows.map((row) => this.write(agent, row.id, "upsert", row, page));
        const reply = {
          rows: writes.map((w) =>
            this.namesVersions ? { id: w.id, version: this.version(w.version) } : { id: w.id },
          ),
        };
        const last = writes[writes.length - 1];
        return answer("upsert", last, reply, this.namesVersions);
      },
      syncBaseline: async (): Promise<BaselineReply> => {
        guard();
        if (this.baselineFailures > 0) {
          this.baselineFailures -= 1;
          throw NO_CONNECTION();
        }
        const gaps = new Map(this.baselineGaps.splice(0).map((g) => [g.id, g.as]));
        for (const id of gaps.keys()) this.unlisted.add(id);
        return {
          rows: [...this.rows.values()]
            .filter((row) => gaps.get(row.id) !== "omit")
            .map((row) => ({
              id: row.id,
              version:
                gaps.get(row.id) === "null"
                  ? (null as unknown as string)
                  : this.version(row.version),
            })),
        };
      },
      syncCommit: async (request: CommitRequest, key?: string) => {
        const agent = guard();
        const held = key && this.honoursKeys ? this.keyed.get(`${agent} ${key}`) : undefined;
        if (held) {
          if (held.body !== canonical(request)) {
            this.keysReused.push(key!);
            throw new HttpStatusError(422, "", `幂等键 ${key} 已用于内容不同的另一次提交`);
          }
          this.repeatsAnswered += 1;
          return answer("commit", held.write, structuredClone(held.reply), this.namesVersions);
        }
        if (this.commitFailures > 0) {
          this.commitFailures -= 1;
          this.unreachableAnswers += 1;
          throw new HttpStatusError(503, "Service Unavailable");
        }
        const refused = this.refusal("commit");
        if (refused) throw refused;
        for (const op of request.ops) {
          const current = this.rows.get(op.id)?.version;
          if (this.checksBase && op.baseV && current !== undefined && op.baseV !== current) {
            // As the development server answers it, or as another server might.
            throw Number(current) % 2 === 0
              ? new RefusedError(`版本冲突：台账行 ${op.id} 的服务端版本为 ${current}`)
              : new HttpStatusError(409, "Conflict", "版本冲突");
          }
        }
        if (this.unconfirmedCommits > 0) {
          this.unconfirmedCommits -= 1;
          for (const op of request.ops) this.mayHaveReached.add(`${agent}:${op.id}`);
          return { applied: [] };
        }
        const writes = request.ops.map((op) =>
          this.write(agent, op.id, "commit", op.payload ?? {}, page),
        );
        const applied = writes.map((w, i) =>
          this.namesVersions
            ? { seq: request.ops[i].seq, id: w.id, version: this.version(w.version) }
            : { seq: request.ops[i].seq, id: w.id },
        );
        const reply = { applied };
        if (key && this.honoursKeys) {
          const write = writes[writes.length - 1];
          this.keyed.set(`${agent} ${key}`, { body: canonical(request), reply, write });
        }
        return answer("commit", writes[writes.length - 1], reply, this.namesVersions);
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
    let old = this.rows.get(id);
    if (!old) {
      // As a real server does, a whole-row write of an unknown id makes the row.
      if (this.deleted.has(id)) this.onRecreate(id, via, agent);
      old = { ...(fields as LedgerRow), id, version: "1" };
    }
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
    if (agent !== null) this.mayHaveReached.add(`${agent}:${id}`);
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
