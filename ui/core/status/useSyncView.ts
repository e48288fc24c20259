import { useEffect, useState } from "react";
import type { SyncView } from "../records";
import { syncCoordinator } from "../sync";

/** The coordinator's latest view, for as long as the calling component is shown. */
export function useSyncView(): SyncView {
  const [view, setView] = useState<SyncView>(() => syncCoordinator.view());
  useEffect(() => syncCoordinator.subscribe(setView), []);
  return view;
}
