import type { LedgerRow, OpKind, OpStatus, QueuedOp, RowSyncStatus, SyncView } from "../records";

/**
 * One queued change. An edit records intent: `fields` are what the agent
 * changed and `base` the row as it was at `baseV`, so what is sent is the
 * base with the fields on top and a later edit only adds fields.
 */
export interface Entry {
  /** The outbox's own number inside the shell, never reused; the page's outside. */
  readonly seq: number;
  /** The agent it belongs to; null for the built-in samples, which are nobody's. */
  readonly userId: string | null;
  readonly op: OpKind;
  readonly id: string;
  readonly base?: LedgerRow;
  readonly fields: Partial<LedgerRow>;
  readonly baseV?: string;
  readonly localTs: number;
  readonly retry: number;
  readonly status: OpStatus;
  /** A commit may have reached the server at a version the page was not told. */
  readonly sent: boolean;
}

/**
 * The freshest row the page knows: `row` is the server's content at
 * `row.version` (from a list load or an own commit that named its version),
 * and `overlay` the agent's direct saves made since, whose version the
 * server did not name.
 */
export interface KnownRow {
  readonly row: LedgerRow;
  readonly overlay: Partial<LedgerRow>;
}

export type RestoreState = "reading" | "read" | "failed";

export interface QueueState {
  readonly entries: readonly Entry[];
  readonly known: Readonly<Record<string, KnownRow>>;
  readonly session: { readonly userId: string; readonly restore: RestoreState } | null;
  readonly unreadable: number;
  readonly online: boolean;
  readonly syncing: boolean;
  readonly lastSyncedAt: string | null;
  /** Conflicts whose settling runs; a second choice for one of them is refused. */
  readonly settling: readonly number[];
  /** The last number handed out by the page itself (outside the shell). */
  readonly pageSeq: number;
  /** The outbox keeps the entries (inside the shell); else only this state does. */
  readonly durable: boolean;
}

export type QueueAction =
  | { type: "sessionStarted"; userId: string }
  | { type: "sessionEnded" }
  | { type: "restoreStarted"; userId: string }
  | { type: "restored"; userId: string; entries: Entry[]; unreadable: number }
  | { type: "restoreFailed"; userId: string }
  | { type: "rowsLoaded"; rows: readonly LedgerRow[] }
  /** A row a panel opened on; known from now on unless something fresher is. */
  | { type: "rowSeen"; row: LedgerRow }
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
      /** The entry the outbox put the edit in; null outside the shell (the page numbers it). */
      seq: number | null;
      base: LedgerRow;
      baseV: string | undefined;
      fields: Partial<LedgerRow>;
      localTs: number;
    }
  | { type: "marked"; seq: number; status: OpStatus; retry: number }
  | { type: "markedSent"; seq: number }
  | {
      type: "committed";
      seq: number;
      sent: LedgerRow | undefined;
      version: string | null;
      removed: boolean;
    }
  | { type: "discarded"; seq: number }
  | { type: "settleStarted"; seq: number }
  | { type: "settleEnded"; seq: number }
  | { type: "syncStarted" }
  | { type: "syncEnded"; at: string | null }
  | { type: "onlineSet"; online: boolean };

export function initialState(
  online: boolean,
  durable: boolean,
  samples: readonly QueuedOp[] = [],
): QueueState {
  return {
    entries: samples.map((op) => ({
      seq: op.seq,
      userId: null,
      op: op.op,
      id: op.id,
      base: op.payload && structuredClone(op.payload),
      fields: {},
      baseV: op.baseV,
      localTs: op.localTs,
      retry: op.retry,
      status: op.status,
      sent: false,
    })),
    known: {},
    session: null,
    unreadable: 0,
    online,
    syncing: false,
    lastSyncedAt: null,
    settling: [],
    pageSeq: 100,
    durable,
  };
}

/** The row with the changes on top; the phone field also sets the phone list. */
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
  return {
    ...entry,
    fields: { ...entry.fields, ...structuredClone(fields) },
    localTs,
    retry: 0,
    status: entry.status === "stuck" ? "pending" : entry.status,
  };
}

export function reduce(state: QueueState, action: QueueAction): QueueState {
  switch (action.type) {
    case "sessionStarted":
      return { ...state, session: { userId: action.userId, restore: "reading" }, unreadable: 0 };
    case "sessionEnded": {
      const userId = state.session?.userId;
      if (userId === undefined) return state;
      // The outbox keeps them until the agent's next login; without it they stay here.
      const entries = state.durable
        ? state.entries.filter((e) => e.userId !== userId)
        : state.entries;
      return { ...state, session: null, unreadable: 0, entries };
    }
    case "restoreStarted":
      if (state.session?.userId !== action.userId) return state;
      return { ...state, session: { userId: action.userId, restore: "reading" } };
    case "restored":
      if (state.session?.userId !== action.userId) return state;
      return {
        ...state,
        session: { userId: action.userId, restore: "read" },
        unreadable: action.unreadable,
        entries: [...state.entries.filter((e) => e.userId !== action.userId), ...action.entries],
      };
    case "restoreFailed":
      if (state.session?.userId !== action.userId) return state;
      return { ...state, session: { userId: action.userId, restore: "failed" } };
    case "rowsLoaded": {
      const known = { ...state.known };
      for (const row of action.rows) known[row.id] = { row: structuredClone(row), overlay: {} };
      return { ...state, known };
    }
    case "rowSeen":
      if (state.known[action.row.id]) return state;
      return {
        ...state,
        known: {
          ...state.known,
          [action.row.id]: { row: structuredClone(action.row), overlay: {} },
        },
      };
    case "fieldSaved": {
      const current = state.known[action.id];
      if (!action.row && !current) return state;
      const next: KnownRow = action.row
        ? { row: structuredClone(action.row), overlay: {} }
        : { row: current.row, overlay: { ...current.overlay, ...structuredClone(action.changes) } };
      return { ...state, known: { ...state.known, [action.id]: next } };
    }
    case "edited": {
      if (action.seq !== null && state.entries.some((e) => e.seq === action.seq)) {
        return mapEntry(state, action.seq, (e) => joinEdit(e, action.fields, action.localTs));
      }
      if (action.seq === null) {
        const into = waitingEntry(state, action.userId, action.id);
        if (into) {
          return mapEntry(state, into.seq, (e) => joinEdit(e, action.fields, action.localTs));
        }
      }
      const seq = action.seq ?? state.pageSeq + 1;
      const entry: Entry = {
        seq,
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
      };
      return {
        ...state,
        pageSeq: action.seq === null ? seq : state.pageSeq,
        entries: [...state.entries, entry],
      };
    }
    case "marked":
      return mapEntry(state, action.seq, (e) => ({
        ...e,
        status: action.status,
        retry: action.retry,
      }));
    case "markedSent":
      return mapEntry(state, action.seq, (e) => ({ ...e, sent: true }));
    case "committed": {
      const entry = state.entries.find((e) => e.seq === action.seq);
      let known = state.known;
      // Content and version move together, and only on a version the server named.
      if (entry && action.sent && action.version !== null) {
        known = {
          ...known,
          [entry.id]: {
            row: { ...structuredClone(action.sent), version: action.version },
            overlay: {},
          },
        };
      }
      const next = { ...state, known };
      if (action.removed) return mapEntry(next, action.seq, () => null);
      return mapEntry(next, action.seq, (e) =>
        action.version !== null && action.sent && e.base
          ? {
              ...e,
              base: { ...structuredClone(action.sent), version: action.version },
              baseV: action.version,
              status: "pending",
              retry: 0,
              sent: false,
            }
          : { ...e, status: "pending", retry: 0 },
      );
    }
    case "discarded":
      return mapEntry(state, action.seq, () => null);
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
  }
}

/** The entries an agent sees: theirs and nobody's, in queue order. */
export function visibleEntries(state: QueueState): Entry[] {
  const userId = state.session?.userId ?? null;
  return state.entries.filter((e) => e.userId === null || e.userId === userId);
}

/**
 * The agent's newest entry of the row, when an edit would join it: an
 * upsert, whatever its status. The samples are everybody's.
 */
export function waitingEntry(state: QueueState, userId: string, id: string): Entry | undefined {
  for (let i = state.entries.length - 1; i >= 0; i--) {
    const e = state.entries[i];
    if ((e.userId !== userId && e.userId !== null) || e.id !== id) continue;
    return e.op === "upsert" ? e : undefined;
  }
  return undefined;
}

export function toQueuedOp(entry: Entry): QueuedOp {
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
  return op;
}

const views = new WeakMap<QueueState, SyncView>();

/** The snapshot the status surfaces show; the same object for the same state. */
export function selectView(state: QueueState): SyncView {
  const cached = views.get(state);
  if (cached) return cached;
  const entries = visibleEntries(state);
  const view: SyncView = {
    online: state.online,
    syncing: state.syncing,
    pendingCount: entries.filter((e) => e.status === "pending").length,
    conflictOps: entries.filter((e) => e.status === "conflict").map(toQueuedOp),
    stuckCount: entries.filter((e) => e.status === "stuck").length,
    unreadableCount: state.session ? state.unreadable : 0,
    lastSyncedAt: state.lastSyncedAt,
    settling: state.settling,
  };
  views.set(state, view);
  return view;
}

export function selectRowStatus(state: QueueState, id: string): RowSyncStatus {
  const entries = visibleEntries(state).filter((e) => e.id === id);
  if (entries.some((e) => e.status === "conflict")) return "conflict";
  if (entries.some((e) => e.status === "stuck")) return "stuck";
  if (entries.some((e) => e.status === "pending")) return "pending";
  return "synced";
}

/** The freshest row the page knows, with the agent's direct saves since; null when none. */
export function selectKnownRow(state: QueueState, id: string): LedgerRow | null {
  const known = state.known[id];
  return known ? applyFields(known.row, known.overlay) : null;
}

/** The row as the agent should see it: with their waiting edits of it replayed. */
export function selectShownRow(state: QueueState, row: LedgerRow): LedgerRow {
  let shown = row;
  for (const e of visibleEntries(state)) {
    if (e.id !== row.id || e.op !== "upsert") continue;
    shown = applyFields(shown, e.userId === null ? (e.base ?? {}) : e.fields);
  }
  return shown;
}

/** The local picture of the ledger: known rows with queued changes replayed, by id. */
export function selectMergedRows(state: QueueState): LedgerRow[] {
  const rows = new Map<string, LedgerRow>();
  for (const id of Object.keys(state.known)) rows.set(id, selectKnownRow(state, id)!);
  for (const e of visibleEntries(state)) {
    if (e.op === "delete") rows.delete(e.id);
    else if (e.base && e.userId === null) rows.set(e.id, structuredClone(e.base));
    else if (e.base) rows.set(e.id, applyFields(rows.get(e.id) ?? e.base, e.fields));
  }
  return [...rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** The pending entries a run takes, in queue order. */
export function selectBatch(state: QueueState, limit: number): Entry[] {
  const userId = state.session?.userId;
  if (userId === undefined) return [];
  return state.entries
    .filter((e) => e.status === "pending" && (e.userId === userId || e.userId === null))
    .slice(0, limit);
}
