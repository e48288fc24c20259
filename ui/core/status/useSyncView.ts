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

/** The queue's state, for screens that select from it (row status, replayed rows). */
export function useQueueState(): QueueState {
  return useSyncExternalStore(subscribeQueue, () => syncCoordinator.snapshot());
}
