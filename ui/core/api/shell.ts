import { watchFetch } from "../net/watchFetch";
import { isInShell } from "../shell";

export { isInShell, type VqrShellInterface } from "../shell";

/** The subset of a fetch response the API client reads. */
export interface FetchResponseLike {
  readonly status: number;
  readonly statusText: string;
  readonly ok: boolean;
  /** The body's stream, where the fetch has one: cancelled when the client will not read it. */
  readonly body?: { cancel(): Promise<void> } | null;
  readonly headers?: { get(name: string): string | null } | null;
  json(): Promise<unknown>;
}

export interface FetchInitLike {
  method: string;
  headers: Record<string, string>;
  body?: string;
}

export type FetchLike = (url: string, init: FetchInitLike) => Promise<FetchResponseLike>;

/** Page-side module of the shell's HTTP bridge; built as its own chunk. */
interface BridgeModule {
  shellFetch?: FetchLike;
  default?: FetchLike;
}

let bridgeFetch: Promise<FetchLike> | null = null;

function loadBridgeFetch(): Promise<FetchLike> {
  if (!bridgeFetch) {
    bridgeFetch = (import("./shellFetch") as Promise<BridgeModule>)
      .then((mod) => {
        const impl = mod.shellFetch ?? mod.default;
        if (typeof impl !== "function") throw new Error("shell fetch bridge has no fetch export");
        return impl;
      })
      .catch((err: unknown) => {
        // Retry on the next request instead of caching the failure for the page's life.
        bridgeFetch = null;
        throw err;
      });
  }
  return bridgeFetch;
}

function pageFetch(): FetchLike {
  return (url, init) => globalThis.fetch(url, init);
}

/**
 * The fetch for one request: inside the shell the bridge's fetch, which leaves
 * through the host's allow-listed HTTP client; otherwise, or when the bridge
 * cannot be loaded, the page's own fetch. Either way each outcome tells the
 * page's network state whether the server answered.
 */
export async function resolveFetch(): Promise<FetchLike> {
  if (isInShell()) {
    try {
      return watchFetch(await loadBridgeFetch());
    } catch {
      return watchFetch(pageFetch());
    }
  }
  return watchFetch(pageFetch());
}
