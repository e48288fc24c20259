/**
 * Whether the company server can be reached, as the requests themselves
 * found. The platform's indicator and its online/offline events only say
 * whether a network is up, not whether the server answers, so they are
 * treated as hints that start a probe, never as the state itself.
 */

export type NetworkListener = (online: boolean) => void;

/** The platform's network indicator and its events. */
export interface PlatformHints {
  /** The indicator now. */
  online(): boolean;
  addEventListener(type: "online" | "offline", listener: () => void): void;
  removeEventListener(type: "online" | "offline", listener: () => void): void;
}

export interface NetworkTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface NetworkStateOptions {
  /** Asks the server once: true when it answered, whatever it said. */
  probe: () => Promise<boolean>;
  hints?: PlatformHints | null;
  timers?: NetworkTimers;
  /** The first wait between probes; each failed probe makes the next one longer. */
  firstDelayMs?: number;
  growth?: number;
  maxDelayMs?: number;
  /** A probe with no answer by then counts as failed (the client itself has no time-out). */
  probeTimeoutMs?: number;
}

export const FIRST_PROBE_DELAY_MS = 2000;
export const PROBE_DELAY_GROWTH = 1.5;
export const MAX_PROBE_DELAY_MS = 60_000;
export const PROBE_TIMEOUT_MS = 15_000;

const globalTimers: NetworkTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Online until a request fails as unreachable, then offline until the server
 * answers again: any request that gets an answer, or a probe. While offline a
 * probe runs on a growing delay; a failed request made meanwhile and the
 * platform's online event start the delays over.
 */
export class NetworkState {
  #online: boolean;
  readonly #listeners = new Set<NetworkListener>();
  readonly #probe: () => Promise<boolean>;
  readonly #hints: PlatformHints | null;
  readonly #timers: NetworkTimers;
  readonly #firstDelayMs: number;
  readonly #growth: number;
  readonly #maxDelayMs: number;
  readonly #probeTimeoutMs: number;
  /** Failed probes since the delays last started over; the first wait follows none. */
  #failures = 0;
  #timer: unknown = null;
  /** The probe under way; an answer from elsewhere makes its outcome stale. */
  #probing: symbol | null = null;
  #disposed = false;

  constructor(options: NetworkStateOptions) {
    this.#probe = options.probe;
    this.#hints = options.hints ?? null;
    this.#timers = options.timers ?? globalTimers;
    this.#firstDelayMs = options.firstDelayMs ?? FIRST_PROBE_DELAY_MS;
    this.#growth = options.growth ?? PROBE_DELAY_GROWTH;
    this.#maxDelayMs = options.maxDelayMs ?? MAX_PROBE_DELAY_MS;
    this.#probeTimeoutMs = options.probeTimeoutMs ?? PROBE_TIMEOUT_MS;
    // The indicator is the best guess until a request tells; when it says
    // offline, the server is asked at once rather than believed absent.
    this.#online = this.#hints ? this.#hints.online() : true;
    this.#hints?.addEventListener("online", this.#onPlatformOnline);
    this.#hints?.addEventListener("offline", this.#onPlatformOffline);
    if (!this.#online) this.#schedule(0);
  }

  get online(): boolean {
    return this.#online;
  }

  /** Calls the listener with the state now and on every change. */
  subscribe(listener: NetworkListener): () => void {
    this.#listeners.add(listener);
    listener(this.#online);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  /** The server answered a request, whatever the answer. */
  reportReached(): void {
    if (this.#disposed) return;
    this.#probing = null;
    this.#clearTimer();
    this.#failures = 0;
    this.#set(true);
  }

  /** A request failed without reaching the server: no connection, DNS, a time-out, 502/503/504. */
  reportUnreachable(): void {
    if (this.#disposed) return;
    // The probe's own request lands here too; the probe's outcome decides.
    if (this.#probing) return;
    this.#failures = 0;
    this.#set(false);
    this.#schedule(this.#firstDelayMs);
  }

  /** Stops listening to the platform and probing. */
  dispose(): void {
    this.#disposed = true;
    this.#probing = null;
    this.#clearTimer();
    this.#hints?.removeEventListener("online", this.#onPlatformOnline);
    this.#hints?.removeEventListener("offline", this.#onPlatformOffline);
    this.#listeners.clear();
  }

  /** The wait before the next probe after `failures` failed ones in a row. */
  delayAfter(failures: number): number {
    return Math.min(this.#maxDelayMs, this.#firstDelayMs * this.#growth ** failures);
  }

  #onPlatformOnline = () => {
    if (this.#online || this.#disposed) return;
    this.#failures = 0;
    if (!this.#probing) this.#schedule(0);
  };

  // Going offline by the platform's word alone would repeat the fixed flag's
  // fault; the server is asked instead.
  #onPlatformOffline = () => {
    if (!this.#online || this.#disposed || this.#probing) return;
    this.#schedule(0);
  };

  #schedule(ms: number): void {
    this.#clearTimer();
    this.#timer = this.#timers.setTimeout(() => {
      this.#timer = null;
      void this.#runProbe();
    }, ms);
  }

  #clearTimer(): void {
    if (this.#timer === null) return;
    this.#timers.clearTimeout(this.#timer);
    this.#timer = null;
  }

  async #runProbe(): Promise<void> {
    const token = Symbol("probe");
    this.#probing = token;
    let timeout: unknown = null;
    const timedOut = new Promise<boolean>((resolve) => {
      timeout = this.#timers.setTimeout(() => resolve(false), this.#probeTimeoutMs);
    });
    let reached: boolean;
    try {
      reached = await Promise.race([this.#probe().catch(() => false), timedOut]);
    } finally {
      this.#timers.clearTimeout(timeout);
    }
    if (this.#probing !== token) return;
    this.#probing = null;
    if (reached) {
      this.reportReached();
      return;
    }
    this.#failures += 1;
    this.#set(false);
    this.#schedule(this.delayAfter(this.#failures));
  }

  #set(online: boolean): void {
    if (this.#online === online) return;
    this.#online = online;
    // One listener's fault must neither keep the others uninformed nor stop the probing.
    for (const listener of [...this.#listeners]) {
      try {
        listener(online);
      } catch (err) {
        console.error("[transport] 网络状态通知失败", err);
      }
    }
  }
}
