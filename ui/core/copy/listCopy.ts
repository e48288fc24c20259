import type { Page } from "../query";
import type { PageCopy } from "./pageCopy";

/** Who the copy belongs to now; null while nobody is logged in, when nothing is kept. */
export type CopyOwner = () => string | null;

export interface CopiedListOptions<T> {
  copy: PageCopy;
  owner: CopyOwner;
  /** The list's name among the agent's copies. */
  name: string;
  /** Whether a failure means the server could not be reached: only then is the copy shown. */
  unreachable: (err: unknown) => boolean;
  /** An item's identity, so that pages copied at different times show an item once. */
  idOf: (item: T) => unknown;
  /** Whether a copied value is an item of this list (an older or damaged copy is not). */
  isItem?: (value: unknown) => value is T;
}

/** Enough for any registry an agent pages through by hand. */
const MAX_COPIED_PAGES = 1000;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null;

/**
 * A paged list whose pages are kept as the server gave them, and shown from
 * the copy when the server cannot be reached: the first page brings every
 * page the agent had loaded after it, in order, and says when the oldest of
 * them was taken. A failure for any other reason stays a failure.
 */
export class CopiedList<T> {
  constructor(private readonly options: CopiedListOptions<T>) {}

  /** `fetchPage` with the copy behind it, for `usePagedQuery`. */
  wrap(fetchPage: (cursor: string | null) => Promise<Page<T>>) {
    return async (cursor: string | null): Promise<Page<T>> => {
      let page: Page<T>;
      try {
        page = await fetchPage(cursor);
      } catch (err) {
        if (!this.options.unreachable(err)) throw err;
        const copied = await this.read(cursor).catch(() => null);
        if (!copied) throw err;
        return copied;
      }
      this.keep(cursor, page);
      return { items: page.items, next: page.next };
    };
  }

  /** Keeps a page the server gave; a failure to keep it only costs the copy. */
  keep(cursor: string | null, page: Page<T>): void {
    const owner = this.options.owner();
    if (owner === null) return;
    this.options.copy
      .put(owner, this.key(cursor), { items: page.items, next: page.next })
      .catch((err: unknown) => console.warn("[copy] 本机副本未能保存", this.options.name, err));
  }

  /** The copied pages from `cursor` on, following their cursors; null when there is none. */
  async read(cursor: string | null): Promise<Page<T> | null> {
    const owner = this.options.owner();
    if (owner === null) return null;
    const items: T[] = [];
    const seen = new Set<unknown>();
    const visited = new Set<string>();
    let copiedAt = Infinity;
    let at: string | null = cursor;
    let next: string | null = null;
    let pages = 0;
    for (;;) {
      const key = this.key(at);
      visited.add(key);
      const stored = await this.options.copy.get(owner, key);
      const page = stored ? this.pageOf(stored.value) : null;
      if (!stored || !page) break;
      pages += 1;
      copiedAt = Math.min(copiedAt, stored.syncedAt);
      for (const item of page.items) {
        const id = this.options.idOf(item);
        if (seen.has(id)) continue;
        seen.add(id);
        items.push(item);
      }
      next = page.next;
      if (next !== null && visited.has(this.key(next))) next = null;
      if (next === null || pages >= MAX_COPIED_PAGES) break;
      at = next;
    }
    if (pages === 0) return null;
    return { items, next, copiedAt };
  }

  private key(cursor: string | null): string {
    return `${this.options.name}:${cursor ?? ""}`;
  }

  private pageOf(value: unknown): Page<T> | null {
    if (!isObject(value) || !Array.isArray(value.items)) return null;
    const isItem = this.options.isItem ?? isObject;
    if (!value.items.every((item) => isItem(item))) return null;
    const next = typeof value.next === "string" && value.next !== "" ? value.next : null;
    return { items: value.items as T[], next };
  }
}
