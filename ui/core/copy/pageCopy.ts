/**
 * The agent's local copy of what the server showed them, page by page, so
 * that a screen can still show it when the server cannot be reached. Every
 * copy belongs to one agent and is read back only for that agent.
 */

/** A copied value and when it was taken (milliseconds since the epoch). */
export interface CopiedValue {
  value: unknown;
  syncedAt: number;
}

export interface PageCopy {
  /** Keeps `value` under `key` for the agent, replacing an earlier copy. */
  put(userId: string, key: string, value: unknown): Promise<void>;
  /** The agent's copy under `key`, or null when there is none. */
  get(userId: string, key: string): Promise<CopiedValue | null>;
}

/**
 * The copy for the browser preview, for the page's life: there is no file to
 * keep it in, and the preview's data is not the agent's anyway.
 */
export class MemoryPageCopy implements PageCopy {
  readonly #values = new Map<string, Map<string, CopiedValue>>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  async put(userId: string, key: string, value: unknown): Promise<void> {
    let own = this.#values.get(userId);
    if (!own) this.#values.set(userId, (own = new Map()));
    // Stored as text, as the file does: a later change of the caller's
    // objects must not change the copy.
    own.set(key, { value: JSON.parse(JSON.stringify(value ?? null)), syncedAt: this.now() });
  }

  async get(userId: string, key: string): Promise<CopiedValue | null> {
    const copied = this.#values.get(userId)?.get(key);
    return copied ? { value: structuredClone(copied.value), syncedAt: copied.syncedAt } : null;
  }
}

export type HostInvoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * The copy in the agent's own store file, through the host's commands. The
 * commands need the store open, so each call waits for `ready` first.
 */
export class NativePageCopy implements PageCopy {
  constructor(
    private readonly invoke: HostInvoke,
    private readonly ready: () => Promise<void>,
  ) {}

  async put(userId: string, key: string, value: unknown): Promise<void> {
    await this.ready();
    await this.invoke("mirror_put_page", { userId, key, value: value ?? null });
  }

  async get(userId: string, key: string): Promise<CopiedValue | null> {
    await this.ready();
    const reply = (await this.invoke("mirror_get_page", {
      userId,
      key,
    })) as Partial<CopiedValue> | null;
    if (reply === null || typeof reply !== "object") return null;
    if (typeof reply.syncedAt !== "number" || !Number.isFinite(reply.syncedAt)) return null;
    return { value: reply.value ?? null, syncedAt: reply.syncedAt };
  }
}
