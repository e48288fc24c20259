import type { LedgerRow, OpKind, OpStatus, QueuedOp, RowSyncStatus, SyncView } from "../records";
import { compareVersions } from "./outbox/versionText";

/**
 * One queued change. An edit records intent: `fields` are what the agent
 * changed and `base` the row as it was at `baseV`, so what is sent is the
 * base with the fields on top and a later edit only adds fields.
 */
export interface Entry {
  /** The outbox's own number, never reused. */
  readonly seq: number;
  /** The agent it belongs to. */
  readonly userId: string;
  readonly op: OpKind;
  readonly id: string;
  readonly base?: LedgerRow;
  readonly fields: Partial<LedgerRow>;
  readonly baseV?: string;
  readonly localTs: number;
  readonly retry: number;
  readonly status: OpStatus;
  /** A request carrying it may have reached the server at a version the page was not told. */
  readonly sent: boolean;
  /** Why the server refused it, while it is set aside for the agent. */
  readonly reason: string | null;
  /** In conflict because the row is no longer on the server. */
  readonly gone: boolean;
}

/**
 * The freshest server row the page knows: `row` is the server's content at
 * `row.version` (from a list load or an own write that named its version),
 * `overlay` the agent's writes since whose version the server did not name,
 * and `mark` the page's count of writes at the last one of this row.
 */
export interface KnownRow {
  readonly row: LedgerRow;
  readonly overlay: Partial<LedgerRow>;
  readonly mark: number;
}

export type RestoreState = "reading" | "read" | "failed";

export interface QueueState {
  readonly entries: readonly Entry[];
  readonly known: Readonly<Record<string, KnownRow>>;
  /** Rows whose server copy the page must read again before it trusts its own. */
  readonly unsure: readonly string[];
  /** Counts up whenever the page should read the ledger's rows again. */
  readonly rowsWanted: number;
  /** The page's writes to the server so far; a list asked for at this count is newer. */
  readonly writes: number;
  readonly session: { readonly userId: string; readonly restore: RestoreState } | null;
  readonly unreadable: number;
  readonly online: boolean;
  readonly syncing: boolean;
  /** The end of the last run that reached the server. */
  readonly lastSyncedAt: string | null;
  /** Conflicts whose settling runs; a second choice for one of them is refused. */
  readonly settling: readonly number[];
  /** When the next automatic run is due while a backoff holds (ms since the epoch), else null. */
  readonly retryAt: number | null;
  /** The last commit of each entry this page made, and how it failed. */
  readonly attempts: Readonly<Record<number, Attempt>>;
}

/** One commit of an entry: when, and the failure's class and reason (null: it went through). */
export interface Attempt {
  readonly at: number;
  readonly failure: { readonly kind: string; readonly reason: string } | null;
  /** The key of a commit whose reply was lost (it may have been applied). */
  readonly lostKey?: string;
}

export type QueueAction =
  | { type: "sessionStarted"; userId: string }
  | { type: "sessionEnded" }
  | { type: "restoreStarted"; userId: string }
  | { type: "restored"; userId: string; entries: Entry[]; unreadable: number }
  | { type: "restoreFailed"; userId: string }
  /** Rows of a list reply asked for when the page had made `asOf` writes. */
  | { type: "rowsLoaded"; rows: readonly LedgerRow[]; asOf: number }
  /** A row a panel opened on; known from now on unless something fresher is. */
  | { type: "rowSeen"; row: LedgerRow }
  /** Rows of the agent's local copy: they stand in only for rows the page does not know. */
  | { type: "rowsCopied"; rows: readonly LedgerRow[] }
  | {
      type: "fieldSaved";
      id: string;
      changes: Partial<LedgerRow>;
      /** The whole row the reply gave, with its version; null when it gave none. */
      row: LedgerRow | null;
    }
  | {
      type: "edited";
      userId: string;
      id: string;
      /** The entry the outbox put the edit in. */
      seq: number;
      base: LedgerRow;
      baseV: string | undefined;
      fields: Partial<LedgerRow>;
      localTs: number;
    }
  | {
      type: "marked";
      seq: number;
      status: OpStatus;
      retry: number;
      reason?: string | null;
      gone?: boolean;
    }
  | { type: "markedSent"; seq: number; sent: boolean }
  | {
      type: "committed";
      seq: number;
      sent: LedgerRow | undefined;
      version: string | null;
      removed: boolean;
    }
  | { type: "discarded"; seq: number }
  /** The agent took the server's copy of the row: it is read again before it is trusted. */
  | { type: "serverChosen"; id: string }
  /** The page should read the ledger's rows again (a conflict wants the server's values). */
  | { type: "rowsWanted" }
  | { type: "settleStarted"; seq: number }
  | { type: "settleEnded"; seq: number }
  | { type: "syncStarted" }
  | { type: "syncEnded"; at: string | null }
  | { type: "onlineSet"; online: boolean }
  | { type: "retryDue"; at: number | null }
  | { type: "attempted"; seq: number; attempt: Attempt };

export function initialState(online: boolean): QueueState {
  return {
    entries: [],
    known: {},
    unsure: [],
    rowsWanted: 0,
    writes: 0,
    session: null,
    unreadable: 0,
    online,
    syncing: false,
    lastSyncedAt: null,
    settling: [],
    retryAt: null,
    attempts: {},
  };
}

/** The row with the changes on top. */
export function applyFields(row: LedgerRow, fields: Partial<LedgerRow>): LedgerRow {
  return { ...structuredClone(row), ...structuredClone(fields) };
}

/** What an entry sends: its base row with the agent's fields on top. */
export function intendedRow(entry: Entry): LedgerRow | undefined {
  return entry.base && applyFields(entry.base, entry.fields);
}

function mapEntry(state: QueueState, seq: number, change: (e: Entry) => Entry | null): QueueState {
  const at = state.entries.findIndex((e) => e.seq === seq);
  if (at < 0) return state;
  const next = change(state.entries[at]);
  const entries = [...state.entries];
  if (next) entries[at] = next;
  else entries.splice(at, 1);
  return { ...state, entries };
}

function joinEdit(entry: Entry, fields: Partial<LedgerRow>, localTs: number): Entry {
  const setAside = entry.status === "stuck";
  return {
    ...entry,
    fields: { ...entry.fields, ...structuredClone(fields) },
    localTs,
    retry: 0,
    status: setAside ? "pending" : entry.status,
    reason: setAside ? null : entry.reason,
  };
}

/** The page wrote the row: its known copy is marked, so an older list reply cannot replace it. */
function written(state: QueueState, id: string, next: Omit<KnownRow, "mark">): QueueState {
  const writes = state.writes + 1;
  return {
    ...state,
    writes,
    known: { ...state.known, [id]: { ...next, mark: writes } },
    unsure: state.unsure.filter((x) => x !== id),
  };
}

/**
 * A list reply's row replaces the known one only when it is not older: by
 * version where versions are counters, else when it was asked for after the
 * page's last write of the row. Writes of the page the reply may predate
 * stay on top of it.
 */
function loadRow(state: QueueState, row: LedgerRow, asOf: number): KnownRow | null {
  const current = state.known[row.id];
  const fresh = { row: structuredClone(row), overlay: {}, mark: current?.mark ?? 0 };
  if (!current || state.unsure.includes(row.id)) return fresh;
  const asked = asOf >= current.mark;
  const order = compareVersions(String(row.version ?? ""), String(current.row.version ?? ""));
  if (order === null ? !asked : order < 0) return null;
  return asked ? fresh : { ...fresh, overlay: current.overlay };
}

export function reduce(state: QueueState, action: QueueAction): QueueState {
  switch (action.type) {
    case "sessionStarted":
      return { ...state, session: { userId: action.userId, restore: "reading" }, unreadable: 0 };
    case "sessionEnded": {
      const userId = state.session?.userId;
      if (userId === undefined) return state;
      // The outbox keeps them until the agent's next login.
      const entries = state.entries.filter((e) => e.userId !== userId);
      return { ...state, session: null, unreadable: 0, entries };
    }
    case "restoreStarted":
      if (state.session?.userId !== action.userId) return state;
      return { ...state, session: { userId: action.userId, restore: "reading" } };
    case "restored": {
      if (state.session?.userId !== action.userId) return state;
      // What the page alone knows of an entry (a refusal's reason, a deleted row) stays.
      const before = new Map(state.entries.map((e) => [e.seq, e]));
      const entries = action.entries.map((e) => {
        const held = before.get(e.seq);
        if (!held || held.status !== e.status) return e;
        return { ...e, reason: held.reason, gone: held.gone };
      });
      return {
        ...state,
        session: { userId: action.userId, restore: "read" },
        unreadable: action.unreadable,
        entries: [...state.entries.filter((e) => e.userId !== action.userId), ...entries],
      };
    }
    case "restoreFailed":
      if (state.session?.userId !== action.userId) return state;
      return { ...state, session: { userId: action.userId, restore: "failed" } };
    case "rowsLoaded": {
      const known = { ...state.known };
      const loaded: string[] = [];
      for (const row of action.rows) {
        const next = loadRow(state, row, action.asOf);
        if (!next) continue;
        known[row.id] = next;
        loaded.push(row.id);
      }
      if (loaded.length === 0) return state;
      return { ...state, known, unsure: state.unsure.filter((id) => !loaded.includes(id)) };
    }
    case "rowSeen":
      if (state.known[action.row.id]) return state;
      return {
        ...state,
        known: {
          ...state.known,
          [action.row.id]: { row: structuredClone(action.row), overlay: {}, mark: 0 },
        },
      };
    case "rowsCopied": {
      const fresh = action.rows.filter((row) => !state.known[row.id]);
      if (fresh.length === 0) return state;
      const known = { ...state.known };
      for (const row of fresh) known[row.id] = { row: structuredClone(row), overlay: {}, mark: 0 };
      return { ...state, known };
    }
    case "fieldSaved": {
      const current = state.known[action.id];
      if (!action.row && !current) return state;
      return written(
        state,
        action.id,
        action.row
          ? { row: structuredClone(action.row), overlay: {} }
          : {
              row: current.row,
              overlay: { ...current.overlay, ...structuredClone(action.changes) },
            },
      );
    }
    case "edited": {
      if (state.entries.some((e) => e.seq === action.seq)) {
        return mapEntry(state, action.seq, (e) => joinEdit(e, action.fields, action.localTs));
      }
      const entry: Entry = {
        seq: action.seq,
        userId: action.userId,
        op: "upsert",
        id: action.id,
        base: structuredClone(action.base),
        fields: structuredClone(action.fields),
        baseV: action.baseV,
        localTs: action.localTs,
        retry: 0,
        status: "pending",
        sent: false,
        reason: null,
        gone: false,
      };
      return { ...state, entries: [...state.entries, entry] };
    }
    case "marked":
      return mapEntry(state, action.seq, (e) => ({
        ...e,
        status: action.status,
        retry: action.retry,
        reason: action.reason ?? null,
        gone: action.gone ?? false,
      }));
    case "markedSent":
      return mapEntry(state, action.seq, (e) => ({ ...e, sent: action.sent }));
    case "committed": {
      const entry = state.entries.find((e) => e.seq === action.seq);
      let next = state;
      // The committed content is what the server holds now; its version only
      // when the reply named it, else it stays on top of the known copy.
      if (entry && action.sent && action.version !== null) {
        next = written(state, entry.id, {
          row: { ...structuredClone(action.sent), version: action.version },
          overlay: {},
        });
      } else if (entry && action.sent) {
        const current = state.known[entry.id];
        next = written(state, entry.id, {
          row: current?.row ?? structuredClone(action.sent),
          overlay: { ...(current?.overlay ?? {}), ...structuredClone(entry.fields) },
        });
      }
      if (action.removed) return mapEntry(next, action.seq, () => null);
      return mapEntry(next, action.seq, (e) =>
        // As the outbox does: the row sent becomes the base, at the version the commit made.
        action.version !== null && action.sent && e.base
          ? {
              ...e,
              base: Object.keys(e.fields).length === 0 ? e.base : structuredClone(action.sent),
              baseV: action.version,
              status: "pending",
              retry: 0,
              sent: false,
              reason: null,
            }
          : { ...e, status: "pending", retry: 0, reason: null },
      );
    }
    case "discarded":
      return mapEntry(state, action.seq, () => null);
    case "serverChosen": {
      const known = { ...state.known };
      delete known[action.id];
      return {
        ...state,
        known,
        unsure: state.unsure.includes(action.id) ? state.unsure : [...state.unsure, action.id],
        rowsWanted: state.rowsWanted + 1,
      };
    }
    case "rowsWanted":
      return { ...state, rowsWanted: state.rowsWanted + 1 };
    case "settleStarted":
      return { ...state, settling: [...state.settling, action.seq] };
    case "settleEnded":
      return { ...state, settling: state.settling.filter((seq) => seq !== action.seq) };
    case "syncStarted":
      return { ...state, syncing: true };
    case "syncEnded":
      return { ...state, syncing: false, lastSyncedAt: action.at ?? state.lastSyncedAt };
    case "onlineSet":
      return state.online === action.online ? state : { ...state, online: action.online };
    case "retryDue":
      return state.retryAt === action.at ? state : { ...state, retryAt: action.at };
    case "attempted":
      return { ...state, attempts: { ...state.attempts, [action.seq]: action.attempt } };
  }
}

/** The entries the agent logged in now sees, in queue order. */
export function visibleEntries(state: QueueState): Entry[] {
  const userId = state.session?.userId;
  return userId === undefined ? [] : state.entries.filter((e) => e.userId === userId);
}

/** The agent's newest entry of the row, when an edit would join it: an upsert, whatever its status. */
export function waitingEntry(
  entries: readonly Entry[],
  userId: string,
  id: string,
): Entry | undefined {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.userId !== userId || e.id !== id) continue;
    return e.op === "upsert" ? e : undefined;
  }
  return undefined;
}

/** The server's values of the entry's fields, when the page knows a copy newer than its base. */
function serverValues(state: QueueState, entry: Entry): Partial<LedgerRow> | undefined {
  const known = state.known[entry.id];
  if (!known || entry.gone || known.row.version === entry.baseV) return undefined;
  const row = applyFields(known.row, known.overlay);
  const values: Partial<LedgerRow> = {};
  for (const key of Object.keys(entry.fields) as (keyof LedgerRow)[]) {
    (values as Record<string, unknown>)[key] = row[key];
  }
  return values;
}

export function toQueuedOp(entry: Entry, state?: QueueState): QueuedOp {
  const op: QueuedOp = {
    seq: entry.seq,
    op: entry.op,
    id: entry.id,
    payload: intendedRow(entry),
    baseV: entry.baseV,
    localTs: entry.localTs,
    retry: entry.retry,
    status: entry.status,
    fields: structuredClone(entry.fields),
  };
  if (entry.sent) op.sent = true;
  if (entry.gone) op.gone = true;
  if (entry.status === "stuck") op.reason = entry.reason ?? undefined;
  const server = state && entry.status === "conflict" ? serverValues(state, entry) : undefined;
  if (server) op.server = server;
  return op;
}

const views = new WeakMap<QueueState, SyncView>();

/** The snapshot the status surfaces show; the same object for the same state. */
export function selectView(state: QueueState): SyncView {
  const cached = views.get(state);
  if (cached) return cached;
  const entries = visibleEntries(state);
  const attention = entries.filter((e) => e.status === "stuck");
  const view: SyncView = {
    online: state.online,
    syncing: state.syncing,
    pendingCount: entries.filter((e) => e.status === "pending").length,
    conflictOps: entries.filter((e) => e.status === "conflict").map((e) => toQueuedOp(e, state)),
    stuckCount: attention.length,
    attentionOps: attention.map((e) => toQueuedOp(e, state)),
    outboxUnread: state.session?.restore === "failed",
    unreadableCount: state.session ? state.unreadable : 0,
    lastSyncedAt: state.lastSyncedAt,
    settling: state.settling,
    retryAt: state.retryAt,
  };
  views.set(state, view);
  return view;
}

export function selectRowStatus(state: QueueState, id: string): RowSyncStatus {
  return statusOf(visibleEntries(state).filter((e) => e.id === id));
}

function statusOf(entries: readonly Entry[]): RowSyncStatus {
  if (entries.some((e) => e.status === "conflict")) return "conflict";
  if (entries.some((e) => e.status === "stuck")) return "stuck";
  if (entries.some((e) => e.status === "pending")) return "pending";
  return "synced";
}

/** The freshest server row the page knows, with the agent's writes since; null when none. */
export function selectKnownRow(state: QueueState, id: string): LedgerRow | null {
  const known = state.known[id];
  return known ? applyFields(known.row, known.overlay) : null;
}

/**
 * The row shown: the freshest of the given copy and the known one, with the
 * agent's waiting edits of it on top.
 */
export function selectShownRow(state: QueueState, row: LedgerRow): LedgerRow {
  let shown = selectKnownRow(state, row.id) ?? row;
  for (const e of visibleEntries(state)) {
    if (e.id === row.id && e.op === "upsert") shown = applyFields(shown, e.fields);
  }
  return shown;
}

/** A row as a table draws it. */
export interface ShownRow {
  /** `selectShownRow` of the row. */
  readonly row: LedgerRow;
  /** `selectRowStatus` of the row. */
  readonly status: RowSyncStatus;
}

interface ShownFrom {
  readonly known: KnownRow | undefined;
  readonly fields: readonly Partial<LedgerRow>[];
  readonly shown: LedgerRow;
}

/** Each loaded row's last shown copy and what it was made of. */
const shownFrom = new WeakMap<LedgerRow, ShownFrom>();

/**
 * `selectShownRow` and `selectRowStatus` of many rows in one pass over the
 * queue. A row whose known copy and waiting edits are the same objects as
 * last time keeps the shown object it had, so that a table redraws only the
 * rows a change of the queue touched.
 */
export function selectShownRows(state: QueueState, rows: readonly LedgerRow[]): ShownRow[] {
  const byId = new Map<string, Entry[]>();
  for (const e of visibleEntries(state)) {
    const same = byId.get(e.id);
    if (same) same.push(e);
    else byId.set(e.id, [e]);
  }
  return rows.map((loaded) => {
    const entries = byId.get(loaded.id) ?? [];
    const known = state.known[loaded.id];
    const fields = entries.filter((e) => e.op === "upsert").map((e) => e.fields);
    const last = shownFrom.get(loaded);
    let row: LedgerRow;
    if (
      last &&
      last.known === known &&
      last.fields.length === fields.length &&
      last.fields.every((f, i) => f === fields[i])
    ) {
      row = last.shown;
    } else {
      row = known ? applyFields(known.row, known.overlay) : loaded;
      for (const f of fields) row = applyFields(row, f);
      shownFrom.set(loaded, { known, fields, shown: row });
    }
    return { row, status: statusOf(entries) };
  });
}

/** The local picture of the ledger: known rows with queued changes replayed, by id. */
export function selectMergedRows(state: QueueState): LedgerRow[] {
  const rows = new Map<string, LedgerRow>();
  for (const id of Object.keys(state.known)) rows.set(id, selectKnownRow(state, id)!);
  for (const e of visibleEntries(state)) {
    if (e.op === "delete") rows.delete(e.id);
    else if (e.base) rows.set(e.id, applyFields(rows.get(e.id) ?? e.base, e.fields));
  }
  return [...rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** The pending entries a run takes, in queue order. */
export function selectBatch(state: QueueState, limit: number): Entry[] {
  return visibleEntries(state)
    .filter((e) => e.status === "pending")
    .slice(0, limit);
}
