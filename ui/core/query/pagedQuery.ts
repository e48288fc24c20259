/** One page of a list: its items and the cursor of the next page (null: the last). */
export interface Page<T> {
  items: T[];
  next: string | null;
  /** When the page comes from the agent's local copy: when that copy was taken (ms since the epoch). */
  copiedAt?: number | null;
}

/** Which load failed: the first page (also a refresh) or a following one. */
export type PageKind = "first" | "next";

/** What one query needs: how to fetch a page, and who hears of a failure. */
export interface PagedQueryOptions<T> {
  /** Fetches the first page when `cursor` is null. A rejection is the load's failure. */
  fetchPage: (cursor: string | null) => Promise<Page<T>>;
  /** Told of each failed load that is still current. */
  onError?: (error: unknown, kind: PageKind) => void;
}

export interface PagedQueryState<T> {
  /** "pending" until the first page answers; "error" while the latest first page failed. */
  status: "pending" | "success" | "error";
  items: T[];
  /** The next page's cursor; null on the last page or before the first. */
  next: string | null;
  fetchingFirst: boolean;
  fetchingNext: boolean;
  /**
   * Null while every item shown came from the server; else when the oldest
   * local copy among the pages shown was taken.
   */
  copiedAt: number | null;
}

const INITIAL: PagedQueryState<never> = {
  status: "pending",
  items: [],
  next: null,
  fetchingFirst: false,
  fetchingNext: false,
  copiedAt: null,
};

function oldest(a: number | null, b: number | null | undefined): number | null {
  if (b === null || b === undefined) return a;
  return a === null ? b : Math.min(a, b);
}

/**
 * A list loaded page by page. Only the newest load counts: a refresh makes
 * every reply still on its way stale, and a stale reply, success or failure,
 * changes nothing and is not reported. A next page is fetched only after a
 * first page and never twice at once. The state is replaced, never mutated,
 * so listeners may compare it by identity.
 */
export class PagedQuery<T> {
  #options: PagedQueryOptions<T>;
  #state: PagedQueryState<T> = INITIAL;
  #generation = 0;
  #listeners = new Set<() => void>();

  constructor(options: PagedQueryOptions<T>) {
    this.#options = options;
  }

  /** Takes effect with the next load; a load on its way keeps its own. */
  setOptions(options: PagedQueryOptions<T>): void {
    this.#options = options;
  }

  getState = (): PagedQueryState<T> => this.#state;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /**
   * Loads the first page again. The items shown stay until it answers, unless
   * `clear`, which starts over from "pending" with no items.
   */
  async refresh({ clear = false } = {}): Promise<void> {
    const generation = ++this.#generation;
    const base = clear ? INITIAL : this.#state;
    this.#set({ ...base, fetchingFirst: true, fetchingNext: false });
    const { fetchPage, onError } = this.#options;
    try {
      const page = await fetchPage(null);
      if (generation !== this.#generation) return;
      this.#set({
        ...INITIAL,
        status: "success",
        items: page.items,
        next: page.next,
        copiedAt: page.copiedAt ?? null,
      });
    } catch (error) {
      if (generation !== this.#generation) return;
      // The items kept on screen keep saying how old they are.
      const { items, copiedAt } = this.#state;
      this.#set({ ...INITIAL, status: "error", items, copiedAt });
      onError?.(error, "first");
    }
  }

  /** Appends the next page; does nothing on the last page or while a load runs. */
  async fetchNext(): Promise<void> {
    const { next, fetchingFirst, fetchingNext } = this.#state;
    if (next === null || fetchingFirst || fetchingNext) return;
    const generation = this.#generation;
    this.#set({ ...this.#state, fetchingNext: true });
    const { fetchPage, onError } = this.#options;
    try {
      const page = await fetchPage(next);
      if (generation !== this.#generation) return;
      const items = [...this.#state.items, ...page.items];
      const copiedAt = oldest(this.#state.copiedAt, page.copiedAt);
      this.#set({ ...this.#state, items, next: page.next, fetchingNext: false, copiedAt });
    } catch (error) {
      if (generation !== this.#generation) return;
      this.#set({ ...this.#state, fetchingNext: false });
      onError?.(error, "next");
    }
  }

  /** Back to "pending" with no items; every reply on its way is stale. */
  reset(): void {
    this.#generation += 1;
    this.#set(INITIAL);
  }

  /** Makes every reply on its way stale, keeping what is shown. */
  cancel(): void {
    this.#generation += 1;
    if (this.#state.fetchingFirst || this.#state.fetchingNext) {
      this.#set({ ...this.#state, fetchingFirst: false, fetchingNext: false });
    }
  }

  #set(state: PagedQueryState<T>): void {
    this.#state = state;
    for (const listener of this.#listeners) listener();
  }
}

/** A query of one page: the whole list, or one value as a list of one. */
export function onePage<T>(fetch: () => Promise<T[]>): (cursor: string | null) => Promise<Page<T>> {
  return async () => ({ items: await fetch(), next: null });
}
