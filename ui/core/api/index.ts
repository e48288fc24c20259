export { ApiConfig, DEFAULT_API_BASE_URL, type ApiConfigShape } from "./config";
export { SessionStore, TOKEN_KEY, USERNAME_KEY } from "./session";
export {
  isInShell,
  resolveFetch,
  type FetchLike,
  type FetchInitLike,
  type FetchResponseLike,
  type VqrShellInterface,
} from "./shell";
export {
  apiFailureKind,
  HttpStatusError,
  RefusedError,
  UnauthorizedError,
  UNAUTHORIZED_MESSAGE,
  SERVER_ERROR_FALLBACK,
  type ApiFailureKind,
} from "./errors";
export { describeError } from "./describeError";
export {
  ApiTransport,
  UNAUTHORIZED_EVENT,
  type ApiEnvelope,
  type ApiTransportOptions,
  type HttpMethod,
  type TransportDiagnostic,
} from "./transport";
export {
  ApiClient,
  apiClient,
  DEFAULT_ELEVATOR_PAGE_SIZE,
  type ListDetectionCompaniesOptions,
  type ListElevatorsOptions,
  type ListLedgerRowsOptions,
} from "./client";
