import { lazy, startTransition, Suspense, useCallback, useEffect, useState } from "react";
import { SessionStore, UNAUTHORIZED_EVENT } from "../api";
import { afterFirstPaint } from "../settings/afterFirstPaint";
import { useStartupTasks, type RunSync } from "../settings/startupTasks";
import { OutboxSetAsideNotice } from "../status/OutboxSetAsideNotice";
import { currentUserId } from "../sync/currentUser";
import { ToastCenter } from "../../kit/Toast";
import { LoginScreen } from "./LoginScreen";
import { START_PAGE, type PageKey } from "./nav";
import { FirstRenderMark } from "./startupMarks";
import { loadWorkbench } from "./workbenchLoader";

const Workbench = lazy(loadWorkbench);

const runWorkbenchSync: RunSync = () =>
  loadWorkbench().then(({ syncCoordinator }) => syncCoordinator.runSync());

export function AppRoot() {
  const [page, setPage] = useState<PageKey>(START_PAGE);
  const [loggedIn, setLoggedIn] = useState(() => SessionStore.get() !== null);
  useStartupTasks(loggedIn, runWorkbenchSync);

  // The queue follows the login: an agent's edits are shown and sent only
  // during that agent's session, whether it ends by a 401 or a log-out.
  // Opening the outbox is no part of the first frame; on the login screen
  // this is also what fetches the workbench while the agent types.
  useEffect(() => {
    const userId = loggedIn ? currentUserId() : null;
    return afterFirstPaint(() => {
      void loadWorkbench().then(({ syncCoordinator }) => {
        if (userId !== null) void syncCoordinator.startSession(userId);
        else syncCoordinator.endSession();
      });
    });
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
  // Logging in is a transition, so the login form stays until the workbench
  // module is there rather than giving way to an empty page.
  return (
    <ToastCenter>
      <OutboxSetAsideNotice />
      <Suspense fallback={null}>
        {loggedIn ? (
          <Workbench page={page} onNavigate={setPage} onLogOut={endSession} />
        ) : (
          <>
            <LoginScreen onLoggedIn={() => startTransition(() => setLoggedIn(true))} />
            <FirstRenderMark />
          </>
        )}
      </Suspense>
    </ToastCenter>
  );
}
