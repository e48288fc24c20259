import { useEffect, useRef } from "react";
import type { NetworkState } from "./networkState";

/**
 * Calls `onReconnect` each time the server answers again after it could not
 * be reached while the component was shown.
 */
export function useOnReconnect(state: NetworkState, onReconnect: () => void): void {
  const latest = useRef(onReconnect);
  latest.current = onReconnect;
  useEffect(() => {
    let wasOnline = state.online;
    return state.subscribe((online) => {
      const back = online && !wasOnline;
      wasOnline = online;
      if (back) latest.current();
    });
  }, [state]);
}
