import "../../styles/workbench.css";
import { useEffect } from "react";
import { SyncBanner } from "../status/SyncBanner";
import { AppShell, type AppShellProps } from "./AppShell";
import { FirstRenderMark } from "./startupMarks";
import { preloadScreens, ScreenView } from "./screens";
import { releaseStyleCacheAfterChurn } from "./styleCache";

export { syncCoordinator } from "../sync";

export type WorkbenchProps = Omit<AppShellProps, "children">;

/**
 * Everything behind the login: the shell with the sync banner and the current
 * screen. A module of its own, so the login screen never waits for it.
 */
export default function Workbench({ page, onNavigate, onLogOut }: WorkbenchProps) {
  useEffect(() => releaseStyleCacheAfterChurn(document.body), []);
  useEffect(() => preloadScreens(), []);
  return (
    <AppShell page={page} onNavigate={onNavigate} onLogOut={onLogOut}>
      <FirstRenderMark />
      <SyncBanner />
      <ScreenView page={page} />
    </AppShell>
  );
}
