export const UNAUTHORIZED_MESSAGE = "未登录或会话过期（401）";

/** Message for a 2xx reply whose envelope says `ok` false without a reason. */
export const SERVER_ERROR_FALLBACK = "服务端返回错误";

/**
 * How a request to the server failed:
 * - "unauthorized": HTTP 401; the session is already cleared.
 * - "http": any other status outside 2xx.
 * - "refused": a 2xx reply whose envelope does not say `ok` (the server's
 *   reason is the message).
 * - "network": the request or its reply could not be carried or read; the
 *   transport rejects with the very error fetch or the body reader raised.
 */
export type ApiFailureKind = "network" | "http" | "refused" | "unauthorized";

/** Raised only for an HTTP 401 reply; the session is already cleared. */
export class UnauthorizedError extends Error {
  override name = "UnauthorizedError";
  readonly kind = "unauthorized" as const;

  constructor() {
    super(UNAUTHORIZED_MESSAGE);
  }
}

// The two classes below keep the name "Error": screens and the transport's
// diagnostic show `name: message`, and those texts stay what they were.

/** A reply with a status outside 2xx other than 401. */
export class HttpStatusError extends Error {
  readonly kind = "http" as const;

  constructor(
    readonly status: number,
    readonly statusText: string,
    /** The reason the reply's envelope gave, when it gave one. */
    readonly reason: string | null = null,
    /** The `Retry-After` of a 429 or 503, as the server wrote it. */
    readonly retryAfter: string | null = null,
  ) {
    super(`HTTP ${status} ${statusText}`);
  }
}

/** A 2xx reply whose envelope refuses the operation. */
export class RefusedError extends Error {
  readonly kind = "refused" as const;

  constructor(reason: string | null | undefined) {
    super(reason ?? SERVER_ERROR_FALLBACK);
  }
}

/** The kind of anything a transport request rejected with. */
export function apiFailureKind(err: unknown): ApiFailureKind {
  if (err instanceof UnauthorizedError) return "unauthorized";
  if (err instanceof HttpStatusError) return "http";
  if (err instanceof RefusedError) return "refused";
  return "network";
}

/**
 * What a failed server call means for the work that made it:
 * - "unreachable": the server could not take it now (no connection, DNS, a
 *   timeout, 429, 5xx); try again later;
 * - "refused": the server understood it and said no (4xx, an `ok: false`
 *   envelope); trying again unchanged gets the same answer;
 * - "gone": the row is not on the server (404);
 * - "unauthorized": the session ended (401).
 */
export type FailureClass = "unreachable" | "refused" | "gone" | "unauthorized";

/**
 * Whether the request may have been carried out: "no" when the failure
 * proves it was not (no connection was made, or the server answered with an
 * error), "maybe" when the reply was lost after the request left.
 */
export type Reached = "no" | "maybe";

export interface ApiFailure {
  readonly kind: FailureClass;
  /** The server's own reason for a refusal or a gone row; else a short Chinese text. */
  readonly reason: string;
  readonly reached: Reached;
  /**
   * The server took the request and failed at it (500 and the like, not a
   * gateway, overload or timeout): trying again may keep failing, so such
   * failures are counted.
   */
  readonly serverError: boolean;
  /** The `Retry-After` a 429 or 503 carried, as written; absent otherwise. */
  readonly retryAfter?: string;
}

const UNREACHABLE_STATUSES = new Set([408, 429, 502, 503, 504]);

/**
 * The transport's texts of a request that never left: no connection could
 * be made or the name not resolved. Anything else may have been sent.
 */
const NEVER_SENT = [/couldn'?t connect/i, /could not connect/i, /resolve/i, /refused/i];

export const UNREACHABLE_REASON = "服务器暂不可达";

/** The one place a failed server call is classified. */
export function failureOf(err: unknown): ApiFailure {
  if (err instanceof UnauthorizedError) {
    return {
      kind: "unauthorized",
      reason: UNAUTHORIZED_MESSAGE,
      reached: "no",
      serverError: false,
    };
  }
  if (err instanceof RefusedError) {
    return { kind: "refused", reason: err.message, reached: "no", serverError: false };
  }
  if (err instanceof HttpStatusError) {
    const reason = err.reason ?? `HTTP ${err.status}`;
    if (err.status === 404) return { kind: "gone", reason, reached: "no", serverError: false };
    if (UNREACHABLE_STATUSES.has(err.status) || err.status >= 500) {
      return {
        kind: "unreachable",
        reason: UNREACHABLE_REASON,
        reached: "no",
        serverError: !UNREACHABLE_STATUSES.has(err.status),
        ...(err.retryAfter ? { retryAfter: err.retryAfter } : {}),
      };
    }
    return { kind: "refused", reason, reached: "no", serverError: false };
  }
  const text = err instanceof Error ? err.message : String(err);
  const never = NEVER_SENT.some((pattern) => pattern.test(text));
  return {
    kind: "unreachable",
    reason: UNREACHABLE_REASON,
    reached: never ? "no" : "maybe",
    serverError: false,
  };
}
