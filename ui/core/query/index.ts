export {
  PagedQuery,
  onePage,
  type Page,
  type PageKind,
  type PagedQueryOptions,
  type PagedQueryState,
} from "./pagedQuery";
export { usePagedQuery, type PagedQueryResult, type UsePagedQueryOptions } from "./usePagedQuery";
