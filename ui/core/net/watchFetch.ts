import type { FetchLike } from "../api/shell";

/** Who hears whether each request to the server got an answer. */
export interface RequestObserver {
  reportReached(): void;
  reportUnreachable(): void;
}

/**
 * Statuses a gateway or the server's own front answers with when the
 * server behind it cannot take requests: the server itself did not answer.
 */
export const GATEWAY_STATUSES: ReadonlySet<number> = new Set([502, 503, 504]);

let observer: RequestObserver | null = null;

/** Sets the one observer of the page's requests; null stops reporting. */
export function observeRequests(next: RequestObserver | null): void {
  observer = next;
}

// What a listener of the state does must never change a request's outcome.
function report(outcome: "reached" | "unreachable"): void {
  try {
    if (outcome === "reached") observer?.reportReached();
    else observer?.reportUnreachable();
  } catch (err) {
    console.error("[transport] 网络状态通知失败", err);
  }
}

function isAbort(err: unknown): boolean {
  return (
    typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError"
  );
}

/**
 * The fetch with every outcome reported: a reply is an answer (a 401 or a
 * refusal as much as a success), a thrown fetch or a gateway status is not.
 * A request the caller aborted says nothing about the server.
 */
export function watchFetch(fetchImpl: FetchLike): FetchLike {
  return async (url, init) => {
    let response;
    try {
      response = await fetchImpl(url, init);
    } catch (err) {
      if (!isAbort(err)) report("unreachable");
      throw err;
    }
    report(GATEWAY_STATUSES.has(response.status) ? "unreachable" : "reached");
    return response;
  };
}
