import { useCallback, useEffect, useState } from "react";
import { SessionStore, UNAUTHORIZED_EVENT } from "../api";
import { useStartupTasks } from "../settings";
import { SyncBanner } from "../status/SyncBanner";
import { currentUserId, syncCoordinator } from "../sync";
import { ToastCenter } from "../../kit";
import { AppShell } from "./AppShell";
import { LoginScreen } from "./LoginScreen";
import { START_PAGE, type PageKey } from "./nav";
import { ScreenView } from "./screens";

export function AppRoot() {
  const [page, setPage] = useState<PageKey>(START_PAGE);
  const [loggedIn, setLoggedIn] = useState(() => SessionStore.get() !== null);
  useStartupTasks(loggedIn);

  // The queue follows the login: an agent's edits are shown and sent only
  // during that agent's session, whether it ends by a 401 or a log-out.
  useEffect(() => {
    if (loggedIn) void syncCoordinator.startSession(currentUserId());
    else syncCoordinator.endSession();
  }, [loggedIn]);

  // A 401 and the log-out button leave the same way: without a stored
  // token, back to the login screen. Queued edits keep their agent's name.
  const endSession = useCallback(() => {
    try {
      SessionStore.clear();
    } finally {
      setLoggedIn(false);
    }
  }, []);

  useEffect(() => {
    window.addEventListener(UNAUTHORIZED_EVENT, endSession);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, endSession);
  }, [endSession]);

  // One toast centre around both branches, so notices survive a login or a 401.
  return (
    <ToastCenter>
      {loggedIn ? (
        <AppShell page={page} onNavigate={setPage} onLogOut={endSession}>
          <SyncBanner />
          <ScreenView page={page} />
        </AppShell>
      ) : (
        <LoginScreen onLoggedIn={() => setLoggedIn(true)} />
      )}
    </ToastCenter>
  );
}
