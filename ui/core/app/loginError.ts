import { safeString } from "../api/describeError";

/**
 * Message and detail of a failed login as the agent sees them. Anything may
 * have been thrown, so building them must not fail in turn.
 */
export function describeLoginError(err: unknown): { message: string; detail: string } {
  try {
    if (err instanceof Error) {
      const message = `${err.name || "Error"}: ${err.message}`;
      const detail = err.cause !== undefined ? ` cause=${safeString(err.cause)}` : "";
      return { message, detail };
    }
    if (typeof err === "string") return { message: err, detail: "" };
    if (typeof err === "object" && err !== null && Object.keys(err).length > 0) {
      const obj = err as { name?: unknown; message?: unknown };
      let message = obj.name ? safeString(obj.name) : "NetworkError";
      if (obj.message) message += `: ${safeString(obj.message)}`;
      const detail = ` keys=${Object.keys(err).join(",")} raw=${JSON.stringify(err)}`;
      return { message, detail };
    }
    return { message: "网络错误", detail: "" };
  } catch {
    return { message: safeString(err), detail: "" };
  }
}
