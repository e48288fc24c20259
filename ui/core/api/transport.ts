import { describeError } from "./describeError";
import { HttpStatusError, RefusedError, UnauthorizedError } from "./errors";
import { SessionStore } from "./session";
import { isInShell, resolveFetch, type FetchLike, type FetchResponseLike } from "./shell";

/** The JSON body of every 2xx reply. */
export interface ApiEnvelope<T = unknown> {
  ok: boolean;
  data: T;
  error?: string | null;
}

export type HttpMethod = "GET" | "POST" | "PATCH" | "PUT" | "DELETE";

export interface TransportDiagnostic {
  ts: string;
  method: string;
  url: string;
  errName: string;
  errMsg: string;
  env: "quillon" | "browser";
  fetchImpl?: "injected" | "resolve-fetch";
  cspHint?: string;
}

export interface ApiTransportOptions {
  baseUrl: string;
  fetchImpl?: FetchLike;
}

export const UNAUTHORIZED_EVENT = "vqr:unauthorized";

const LOGIN_PATH = "/api/auth/login";

const CSP_HINT =
  "若错误为 Load failed / Failed to fetch：请确认连接策略的 connect-src 已列出 API 端口 30333，且宿主已注册 HTTP 桥接插件";

/**
 * Sends one request per business operation and unwraps the reply envelope.
 * It never retries, queues or shows anything: it logs one diagnostic per
 * failure and rejects with the very error that occurred.
 */
export class ApiTransport {
  readonly baseUrl: string;
  readonly injectedFetchImpl: FetchLike | undefined;

  constructor(options: ApiTransportOptions) {
    this.baseUrl = options.baseUrl.endsWith("/") ? options.baseUrl.slice(0, -1) : options.baseUrl;
    this.injectedFetchImpl = options.fetchImpl;
  }

  isOnline(): boolean {
    return typeof navigator === "undefined" || typeof navigator.onLine !== "boolean"
      ? true
      : navigator.onLine;
  }

  async request<T = unknown>(
    method: HttpMethod,
    path: string,
    body?: unknown,
    extraHeaders: Record<string, string> = {},
  ): Promise<T> {
    const headers: Record<string, string> = { ...extraHeaders, "Content-Type": "application/json" };
    if (!path.startsWith(LOGIN_PATH)) {
      const token = SessionStore.get();
      if (token) headers.Authorization = `Bearer ${token}`;
    }
    const url = this.baseUrl + path;
    try {
      const fetchImpl = this.injectedFetchImpl ?? (await resolveFetch());
      const response = await fetchImpl(url, {
        method,
        headers,
        ...(body === undefined ? {} : { body: JSON.stringify(body) }),
      });
      if (response.status < 200 || response.status > 299) {
        if (response.status === 401) {
          // In the shell the host keeps an unread body (and its transfer)
          // until the page reads or cancels it.
          discardBody(response);
          endSession();
          throw new UnauthorizedError();
        }
        // A refusal's body says why; a server error's is not read.
        const reason =
          response.status >= 400 && response.status < 500
            ? await envelopeReason(response)
            : (discardBody(response), null);
        throw new HttpStatusError(
          response.status,
          response.statusText,
          reason,
          retryAfterOf(response),
        );
      }
      const envelope = (await response.json()) as ApiEnvelope<T> | null;
      if (typeof envelope !== "object" || envelope === null || envelope.ok !== true) {
        throw new RefusedError(envelope?.error);
      }
      return envelope.data;
    } catch (err) {
      this.logFailure(method, url, err);
      throw err;
    }
  }

  private logFailure(method: string, url: string, err: unknown): void {
    try {
      console.error("[transport] 请求失败", this.diagnostic(method, url, err));
    } catch {
      // Logging must never replace the error being reported.
    }
  }

  private diagnostic(method: string, url: string, err: unknown): TransportDiagnostic {
    const inShell = isInShell();
    const record: TransportDiagnostic = {
      ts: new Date().toISOString(),
      method,
      url,
      ...describeError(err),
      env: inShell ? "quillon" : "browser",
    };
    if (inShell) {
      record.fetchImpl = this.injectedFetchImpl ? "injected" : "resolve-fetch";
      record.cspHint = CSP_HINT;
    }
    return record;
  }
}

/** The `error` of a refusal's envelope; null when the body holds none. */
async function envelopeReason(response: FetchResponseLike): Promise<string | null> {
  try {
    const body = (await response.json()) as { error?: unknown } | null;
    return typeof body?.error === "string" && body.error !== "" ? body.error : null;
  } catch {
    return null;
  }
}

/** The reply's `Retry-After`, read only where it means something: 429 and 503. */
function retryAfterOf(response: FetchResponseLike): string | null {
  if (response.status !== 429 && response.status !== 503) return null;
  try {
    return response.headers?.get("Retry-After") ?? null;
  } catch {
    return null;
  }
}

function discardBody(response: FetchResponseLike): void {
  try {
    response.body?.cancel().catch(() => undefined);
  } catch {
    // A body already read or locked has nothing left to give back.
  }
}

/**
 * A 401 ends the session even when the storage refuses the removal, so the
 * agent is always taken back to the login screen.
 */
function endSession(): void {
  try {
    SessionStore.clear();
  } catch {
    // The event below still logs the agent out of this page.
  }
  try {
    window.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
  } catch {
    // Nothing listens outside a page; the error still reaches the caller.
  }
}
