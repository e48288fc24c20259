/** One event of an agent's sync journal, newest first when listed. */
export interface JournalEvent {
  readonly id: number;
  /** ISO 8601. */
  readonly ts: string;
  readonly event: string;
  readonly detail: Record<string, unknown> | null;
}

/** How many events each agent's journal keeps; older ones go as new ones come. */
export const JOURNAL_CAP = 1000;

/**
 * The agent's record of what sync did: runs, conflict choices, discards.
 * Inside the shell it is the outbox file's `sync_log`; in the browser
 * preview the page's memory. Appending never holds up sync: a journal that
 * cannot be written loses the event, not the edit.
 */
export interface Journal {
  append(userId: string, event: string, detail: Record<string, unknown>): Promise<void>;
  list(userId: string, limit: number): Promise<JournalEvent[]>;
}

/** The host's journal and install-id commands, as the coordinator uses them. */
export interface SyncHostCommands {
  readonly available: boolean;
  installId(): Promise<string>;
  logAppend(userId: string, event: string, detail: Record<string, unknown>): Promise<unknown>;
  logList(userId: string, limit: number): Promise<unknown>;
}

/**
 * One event as the host lists it, its time in milliseconds since the epoch
 * (an ISO text is taken too); null for anything else.
 */
function readEvent(value: unknown): JournalEvent | null {
  const v = value as { id?: unknown; ts?: unknown; event?: unknown; detail?: unknown } | null;
  if (typeof v !== "object" || v === null) return null;
  if (typeof v.id !== "number" || typeof v.event !== "string") return null;
  const at = typeof v.ts === "number" ? v.ts : typeof v.ts === "string" ? Date.parse(v.ts) : NaN;
  if (!Number.isFinite(at)) return null;
  const detail =
    typeof v.detail === "object" && v.detail !== null && !Array.isArray(v.detail)
      ? (v.detail as Record<string, unknown>)
      : null;
  return { id: v.id, ts: new Date(at).toISOString(), event: v.event, detail };
}

export class NativeJournal implements Journal {
  constructor(private readonly host: SyncHostCommands) {}

  async append(userId: string, event: string, detail: Record<string, unknown>): Promise<void> {
    await this.host.logAppend(userId, event, detail);
  }

  async list(userId: string, limit: number): Promise<JournalEvent[]> {
    const reply = await this.host.logList(userId, limit);
    if (!Array.isArray(reply)) return [];
    return reply.map(readEvent).filter((e): e is JournalEvent => e !== null);
  }
}

export class MemoryJournal implements Journal {
  private readonly events = new Map<string, JournalEvent[]>();
  private last = 0;

  constructor(private readonly now: () => number = Date.now) {}

  async append(userId: string, event: string, detail: Record<string, unknown>): Promise<void> {
    const held = this.events.get(userId) ?? [];
    held.unshift({
      id: ++this.last,
      ts: new Date(this.now()).toISOString(),
      event,
      detail: structuredClone(detail),
    });
    held.length = Math.min(held.length, JOURNAL_CAP);
    this.events.set(userId, held);
  }

  async list(userId: string, limit: number): Promise<JournalEvent[]> {
    return structuredClone((this.events.get(userId) ?? []).slice(0, limit));
  }
}
