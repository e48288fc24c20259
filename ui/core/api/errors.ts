export const UNAUTHORIZED_MESSAGE = "未登录或会话过期（401）";

/** Raised only for an HTTP 401 reply; the session is already cleared. */
export class UnauthorizedError extends Error {
  override name = "UnauthorizedError";

  constructor() {
    super(UNAUTHORIZED_MESSAGE);
  }
}

/** Message for a 2xx reply whose envelope says `ok` false without a reason. */
export const SERVER_ERROR_FALLBACK = "服务端返回错误";
