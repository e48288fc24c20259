import "../../styles/workbench.css";
import { useEffect } from "react";
import { ledgerKeeper } from "../copy";
import { useToast } from "../../kit";
import { networkState, useOnReconnect } from "../net";
import { prefetchRunningVersion } from "../settings/appVersion";
import { OutboxDialogHost } from "../status/OutboxDialog";
import { SyncBanner } from "../status/SyncBanner";
import { runSyncWithToasts } from "../status/syncAction";
import { AppShell, type AppShellProps } from "./AppShell";
import { FirstRenderMark } from "./startupMarks";
import { preloadScreens, ScreenView } from "./screens";
import { releaseStyleCacheAfterChurn } from "./styleCache";
import { OPEN_ROW_EVENT, syncCoordinator } from "../sync";

export { syncCoordinator };

export type WorkbenchProps = Omit<AppShellProps, "children">;

/**
 * Everything behind the login: the shell with the sync banner and the current
 * screen. A module of its own, so the login screen never waits for it.
 */
export default function Workbench({ page, onNavigate, onLogOut }: WorkbenchProps) {
  useEffect(() => releaseStyleCacheAfterChurn(document.body), []);
  // The queue's online state is whether the company server answers, not the platform's guess.
  useEffect(() => networkState.subscribe((online) => syncCoordinator.setOnline(online)), []);
  useEffect(() => preloadScreens(), []);
  // The settings screen then shows the host's version as it appears.
  useEffect(() => prefetchRunningVersion(), []);
  // The edits that waited for the server go as soon as it answers again, not at the next tick.
  const toast = useToast();
  useOnReconnect(networkState, () => void runSyncWithToasts(toast));
  // What the agent sees of the ledger is kept for the morning the server cannot be reached.
  useEffect(() => ledgerKeeper.follow(), []);
  // The outbox dialog's 打开 shows the row on the ledger, from any screen.
  useEffect(() => {
    const toLedger = () => onNavigate("ledger");
    window.addEventListener(OPEN_ROW_EVENT, toLedger);
    return () => window.removeEventListener(OPEN_ROW_EVENT, toLedger);
  }, [onNavigate]);
  return (
    <AppShell page={page} onNavigate={onNavigate} onLogOut={onLogOut}>
      <FirstRenderMark />
      <SyncBanner />
      <OutboxDialogHost />
      <ScreenView page={page} />
    </AppShell>
  );
}
