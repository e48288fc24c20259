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
