import { safeString } from "../api/describeError";
import {
  HttpStatusError,
  RefusedError,
  UnauthorizedError,
  UNAUTHORIZED_MESSAGE,
} from "../api/errors";
import { isUnreachable } from "../net/unreachable";

export const LOGIN_UNREACHABLE = "无法连接服务器，请检查网络后重试";
export const LOGIN_REPLY_UNREADABLE = "服务器的答复无法识别，请稍后重试";

export function loginStatusText(status: number): string {
  return `服务器暂时无法处理登录（状态码 ${status}），请稍后重试`;
}

/**
 * What the agent reads after a failed login: the server's own reason when it
 * refused, else what went wrong in words of the workbench. The transport's
 * and the platform's texts are for the log only (`loginDiagnostic`).
 */
export function loginFailureText(err: unknown): string {
  if (err instanceof RefusedError) return err.message;
  if (err instanceof UnauthorizedError) return UNAUTHORIZED_MESSAGE;
  if (err instanceof HttpStatusError && !isUnreachable(err)) return loginStatusText(err.status);
  if (isUnreachable(err)) return LOGIN_UNREACHABLE;
  return LOGIN_REPLY_UNREADABLE;
}

/**
 * The failure as the log records it. Anything may have been thrown, so
 * building it must not fail in turn.
 */
export function loginDiagnostic(err: unknown): string {
  try {
    if (err instanceof Error) {
      const cause = err.cause !== undefined ? ` cause=${safeString(err.cause)}` : "";
      return `${err.name || "Error"}: ${err.message}${cause}`;
    }
    if (typeof err === "string") return err;
    if (typeof err === "object" && err !== null && Object.keys(err).length > 0) {
      const obj = err as { name?: unknown; message?: unknown };
      let message = obj.name ? safeString(obj.name) : "NetworkError";
      if (obj.message) message += `: ${safeString(obj.message)}`;
      return `${message} keys=${Object.keys(err).join(",")} raw=${JSON.stringify(err)}`;
    }
    return "网络错误";
  } catch {
    return safeString(err);
  }
}
