import { useEffect, useState, useSyncExternalStore } from "react";
import type { SyncView } from "../records";
import { syncCoordinator, type QueueState } from "../sync";

/** The coordinator's latest view, for as long as the calling component is shown. */
export function useSyncView(): SyncView {
  const [view, setView] = useState<SyncView>(() => syncCoordinator.view());
  useEffect(() => syncCoordinator.subscribe(setView), []);
  return view;
}

function subscribeQueue(changed: () => void): () => void {
  return syncCoordinator.subscribe(() => changed());
}

function subscribeNothing(): () => void {
  return () => undefined;
}

/**
 * The queue's state, for screens that select from it (row status, replayed
 * rows). While not `active` a change of the queue does not draw the caller
 * again: a closed dialog has nothing to show of it.
 */
export function useQueueState(active = true): QueueState {
  return useSyncExternalStore(active ? subscribeQueue : subscribeNothing, () =>
    syncCoordinator.snapshot(),
  );
}
