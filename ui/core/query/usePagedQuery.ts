import { useEffect, useState, useSyncExternalStore } from "react";
import { PagedQuery, type PagedQueryOptions, type PagedQueryState } from "./pagedQuery";

export interface UsePagedQueryOptions<T> extends PagedQueryOptions<T> {
  /**
   * The first page loads when the component mounts and again, from nothing,
   * whenever `key` changes (compared with Object.is); null: not loaded at all.
   */
  key?: unknown;
}

export interface PagedQueryResult<T> extends PagedQueryState<T> {
  refresh: () => Promise<void>;
  fetchNext: () => Promise<void>;
}

/**
 * A paged query for as long as the component is shown: replies that arrive
 * after it is gone, or after a newer load began, change nothing.
 */
export function usePagedQuery<T>(options: UsePagedQueryOptions<T>): PagedQueryResult<T> {
  const [query] = useState(() => new PagedQuery<T>(options));
  query.setOptions(options);
  const state = useSyncExternalStore(query.subscribe, query.getState);
  const key = options.key === undefined ? query : options.key;

  useEffect(() => {
    if (key === null) {
      query.reset();
      return;
    }
    void query.refresh({ clear: true });
    return () => query.cancel();
  }, [query, key]);

  return { ...state, refresh: () => query.refresh(), fetchNext: () => query.fetchNext() };
}
