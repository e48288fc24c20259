/**
 * The page side of the desktop shell's HTTP bridge: a fetch-compatible
 * function whose requests leave through the host's allow-listed HTTP client
 * ("plugin:http|fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
 * "fetch_cancel_body"). Loaded on first use by `resolveFetch`.
 */

import { currentShell, type VqrShellInterface } from "../shell";

interface BridgeHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** The body handle; 0 when the whole body came with the head. */
  rid: number;
  /** The whole body as base64, when it was small enough to come with the head. */
  body?: string;
}

export interface ShellFetchInit {
  method?: string;
  headers?: HeadersInit;
  body?: BodyInit | null;
  signal?: AbortSignal | null;
  maxRedirections?: number;
  connectTimeout?: number;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function shell(): VqrShellInterface {
  const bridge = currentShell();
  if (!bridge) throw new TypeError("the desktop shell's HTTP bridge is not available");
  return bridge;
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

/** Sends one request through the bridge and answers like the page's fetch. */
export async function shellFetch(
  input: string | URL | Request,
  init: ShellFetchInit = {},
): Promise<Response> {
  const request = input instanceof Request ? input : null;
  const url = new URL(request ? request.url : String(input), location.href).href;
  const method = (init.method ?? request?.method ?? "GET").toUpperCase();
  const headers = [...new Headers(init.headers ?? request?.headers ?? undefined)];
  const bodySource =
    init.body !== undefined ? init.body : request ? await request.arrayBuffer() : null;
  const body =
    bodySource == null
      ? null
      : toBase64(new Uint8Array(await new Response(bodySource).arrayBuffer()));
  const signal = init.signal ?? request?.signal ?? null;
  if (signal?.aborted) throw abortError(signal);

  const bridge = shell();
  const asked = {
    method,
    url,
    headers,
    data: body,
    maxRedirections: init.maxRedirections ?? null,
    connectTimeout: init.connectTimeout ?? null,
    // A small body then comes with the head: one host command fewer per read.
    inlineBody: true,
  };
  const head = signal ? await cancellable(bridge, asked, signal) : await sentAtOnce(bridge, asked);

  const nullBody = NULL_BODY_STATUSES.has(head.status) || method === "HEAD";
  const stream =
    head.body !== undefined
      ? inlineStream(fromBase64(head.body), signal)
      : bodyStream(bridge, head.rid, signal, nullBody);
  const response = new Response(nullBody ? null : stream, {
    status: head.status < 200 || head.status > 599 ? 200 : head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  Object.defineProperty(response, "url", { value: head.url });
  if (head.status < 200 || head.status > 599) {
    Object.defineProperty(response, "status", { value: head.status });
    Object.defineProperty(response, "ok", { value: false });
  }
  return response;
}

/** A request that got no answer fails as the page's fetch does, with the bridge's words. */
function failedTransfer(err: unknown): TypeError {
  return new TypeError(err instanceof Error ? err.message : String(err));
}

/** Nothing can cancel it: the fetch itself sends it and answers with the head. */
async function sentAtOnce(
  bridge: VqrShellInterface,
  request: Record<string, unknown>,
): Promise<BridgeHead> {
  try {
    return (await bridge.invoke("plugin:http|fetch", { ...request, send: true })) as BridgeHead;
  } catch (err) {
    throw failedTransfer(err);
  }
}

/** The request's handle first, so that an abort can cancel it, then its head. */
async function cancellable(
  bridge: VqrShellInterface,
  request: Record<string, unknown>,
  signal: AbortSignal,
): Promise<BridgeHead> {
  const rid = (await bridge.invoke("plugin:http|fetch", request)) as number;
  const cancelRequest = () => {
    bridge.invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  signal.addEventListener("abort", cancelRequest, { once: true });
  try {
    return (await bridge.invoke("plugin:http|fetch_send", { rid })) as BridgeHead;
  } catch (err) {
    if (signal.aborted) throw abortError(signal);
    throw failedTransfer(err);
  } finally {
    signal.removeEventListener("abort", cancelRequest);
  }
}

/** A body that came whole with the head; an abort before it is read fails the read, as fetch's does. */
function inlineStream(bytes: Uint8Array, signal: AbortSignal | null): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (signal?.aborted) {
        controller.error(abortError(signal));
        return;
      }
      if (bytes.length > 0) controller.enqueue(bytes);
      controller.close();
    },
  });
}

/** A body read piece by piece through its handle; dropping it releases the handle. */
function bodyStream(
  bridge: VqrShellInterface,
  rid: number,
  signal: AbortSignal | null,
  nullBody: boolean,
): ReadableStream<Uint8Array> {
  let finished = false;
  const cancelBody = () => {
    if (finished) return;
    finished = true;
    bridge.invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => undefined);
  };
  const stream = new ReadableStream<Uint8Array>({
    async pull(controller) {
      try {
        const piece = fromBase64(
          (await bridge.invoke("plugin:http|fetch_read_body", { rid })) as string,
        );
        if (piece.length === 0 || piece[piece.length - 1] === 1) {
          finished = true;
          signal?.removeEventListener("abort", cancelBody);
          controller.close();
          return;
        }
        controller.enqueue(piece.subarray(0, piece.length - 1));
      } catch (err) {
        finished = true;
        controller.error(signal?.aborted ? abortError(signal) : new TypeError(String(err)));
      }
    },
    cancel: cancelBody,
  });
  signal?.addEventListener("abort", cancelBody, { once: true });
  if (nullBody) cancelBody();
  return stream;
}

export default shellFetch;
