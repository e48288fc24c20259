/**
 * When automatic sync runs may try again after one stopped because the
 * server could not be reached. Exponential with full jitter, so that many
 * desks coming back after one outage do not arrive together, and never
 * earlier than the server asked with `Retry-After`. A run the agent starts
 * is not held back by it.
 */
export const BACKOFF_FIRST_MS = 2_000;
export const BACKOFF_CAP_MS = 300_000;
/** A server's `Retry-After` is honoured up to this, so one bad header cannot stop syncing for days. */
export const RETRY_AFTER_CAP_MS = 3_600_000;

/** The wait after the `failures`-th failure in a row (1 for the first): uniform in [0, ceiling]. */
export function backoffDelay(failures: number, random: () => number): number {
  if (failures < 1) return 0;
  const ceiling = Math.min(BACKOFF_CAP_MS, BACKOFF_FIRST_MS * 2 ** Math.min(failures - 1, 30));
  return Math.floor(random() * ceiling);
}

/**
 * A `Retry-After` value in milliseconds from `now`: delay seconds or an
 * HTTP date; null when absent or unreadable, and never negative.
 */
export function parseRetryAfter(value: string | null | undefined, now: number): number | null {
  if (value === null || value === undefined) return null;
  const text = value.trim();
  if (text === "") return null;
  let ms: number;
  if (/^\d+$/.test(text)) ms = Number(text) * 1000;
  else {
    // An HTTP date always ends in GMT; anything else is not one, whatever Date.parse makes of it.
    const at = /\bGMT$/.test(text) ? Date.parse(text) : Number.NaN;
    if (Number.isNaN(at)) return null;
    ms = at - now;
  }
  return Math.min(RETRY_AFTER_CAP_MS, Math.max(0, ms));
}

export interface RetryBackoffOptions {
  now?: () => number;
  random?: () => number;
}

/** The backoff state of one queue: failures in a row and when the next automatic try is due. */
export class RetryBackoff {
  private failures = 0;
  private due: number | null = null;
  private readonly now: () => number;
  private readonly random: () => number;

  constructor(options: RetryBackoffOptions = {}) {
    this.now = options.now ?? Date.now;
    this.random = options.random ?? Math.random;
  }

  /** A run stopped at an unreachable server; `retryAfterMs` is what the server asked, if anything. */
  failed(retryAfterMs: number | null = null): void {
    this.failures += 1;
    const wait = Math.max(backoffDelay(this.failures, this.random), retryAfterMs ?? 0);
    this.due = this.now() + wait;
  }

  /** The server was reached: automatic runs may go at once again. */
  reached(): void {
    this.failures = 0;
    this.due = null;
  }

  /** Whether an automatic run may start now. */
  allows(): boolean {
    return this.due === null || this.now() >= this.due;
  }

  /** When the next automatic try is due (ms since the epoch), or null while none is held back. */
  get nextAt(): number | null {
    return this.due !== null && this.now() < this.due ? this.due : null;
  }

  get failuresInRow(): number {
    return this.failures;
  }
}
