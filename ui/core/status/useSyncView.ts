import { useEffect, useState } from "react";
import type { SyncView } from "../records";
import { syncCoordinator, type QueueState } from "../sync";

/** The coordinator's latest view, for as long as the calling component is shown. */
export function useSyncView(): SyncView {
  const [view, setView] = useState<SyncView>(() => syncCoordinator.view());
  useEffect(() => syncCoordinator.subscribe(setView), []);
  return view;
}

/**
 * The queue's state, for screens that select from it (row status, replayed
 * rows). Drawn as an ordinary state update, not in the same turn as the
 * change: the changes of a sync run come in quick succession, and a run
 * should not wait for a table to be drawn between one commit and the next.
 */
export function useQueueState(): QueueState {
  const [state, setState] = useState<QueueState>(() => syncCoordinator.snapshot());
  useEffect(() => {
    const follow = () => setState(syncCoordinator.snapshot());
    // A change between the first drawing and this subscription is not missed.
    follow();
    return syncCoordinator.subscribe(follow);
  }, []);
  return state;
}
