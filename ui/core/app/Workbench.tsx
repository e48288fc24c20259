import "../../styles/workbench.css";
import { useEffect } from "react";
import { OutboxDialogHost } from "../status/OutboxDialog";
import { SyncBanner } from "../status/SyncBanner";
import { OPEN_ROW_EVENT } from "../sync";
import { AppShell, type AppShellProps } from "./AppShell";
import { FirstRenderMark } from "./startupMarks";
import { ScreenView } from "./screens";
import { releaseStyleCacheAfterChurn } from "./styleCache";

export { syncCoordinator } from "../sync";

export type WorkbenchProps = Omit<AppShellProps, "children">;

/**
 * Everything behind the login: the shell with the sync banner and the current
 * screen. A module of its own, so the login screen never waits for it.
 */
export default function Workbench({ page, onNavigate, onLogOut }: WorkbenchProps) {
  useEffect(() => releaseStyleCacheAfterChurn(document.body), []);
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
