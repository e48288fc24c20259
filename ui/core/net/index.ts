import { apiClient, SessionStore } from "../api";
import { NetworkState, type PlatformHints } from "./networkState";
import { isUnreachable } from "./unreachable";
import { observeRequests } from "./watchFetch";

export {
  NetworkState,
  FIRST_PROBE_DELAY_MS,
  MAX_PROBE_DELAY_MS,
  PROBE_DELAY_GROWTH,
  PROBE_TIMEOUT_MS,
  type NetworkListener,
  type NetworkStateOptions,
  type NetworkTimers,
  type PlatformHints,
} from "./networkState";
export { isUnreachable } from "./unreachable";
export { useOnReconnect } from "./useOnReconnect";
export { GATEWAY_STATUSES, observeRequests, watchFetch, type RequestObserver } from "./watchFetch";

function windowHints(): PlatformHints | null {
  if (typeof window === "undefined" || typeof navigator === "undefined") return null;
  return {
    online: () => (typeof navigator.onLine === "boolean" ? navigator.onLine : true),
    addEventListener: (type, listener) => window.addEventListener(type, listener),
    removeEventListener: (type, listener) => window.removeEventListener(type, listener),
  };
}

/**
 * The probe asks for the sync baseline: it changes nothing on the server and
 * is what a sync run asks first. A 401 is an answer too: the server is there,
 * and the session that ended is the 401's own business. Without a session
 * nothing is asked: a 401 to a probe sent before a login would arrive after
 * it and end the new session; the login's own answer tells the state instead.
 */
export async function probeServer(): Promise<boolean> {
  if (!SessionStore.get()) return false;
  try {
    await apiClient.syncBaseline();
    return true;
  } catch (err) {
    return !isUnreachable(err);
  }
}

/** The page's one network state, fed by every request of the page's one client. */
export const networkState = new NetworkState({ probe: probeServer, hints: windowHints() });
observeRequests(networkState);
