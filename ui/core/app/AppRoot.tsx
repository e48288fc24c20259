import {
  lazy,
  startTransition,
  Suspense,
  useCallback,
  useEffect,
  useLayoutEffect,
  useState,
} from "react";
import { SessionStore, UNAUTHORIZED_EVENT } from "../api";
import { afterFirstPaint } from "../settings/afterFirstPaint";
import { useStartupTasks, type RunSync } from "../settings/startupTasks";
import { OutboxSetAsideNotice } from "../status/OutboxSetAsideNotice";
import { SessionExpiredNotice } from "../status/SessionExpiredNotice";
import { currentUserId } from "../sync/currentUser";
import { Button } from "../../kit/Button";
import { ToastCenter } from "../../kit/Toast";
import { LoginScreen } from "./LoginScreen";
import { ModuleBoundary } from "./ModuleBoundary";
import { START_PAGE, type PageKey } from "./nav";
import { LoadingShell, LOG_OUT_LABEL, ShellFrame } from "./ShellFrame";
import { FirstRenderMark } from "./startupMarks";
import { loadWorkbench } from "./workbenchLoader";

// A lazy component keeps a failed fetch for good; a retry takes a new one.
let workbench = lazy(loadWorkbench);

const runWorkbenchSync: RunSync = () =>
  loadWorkbench().then(({ syncCoordinator }) => syncCoordinator.autoSync());

// The frame the document carries for a stored session (boot.ts shows it until
// this root has drawn its own).
export const BOOT_SHELL_ID = "boot-shell";

export function AppRoot() {
  const [page, setPage] = useState<PageKey>(START_PAGE);
  const [loggedIn, setLoggedIn] = useState(() => SessionStore.get() !== null);
  const [attempt, setAttempt] = useState(0);
  const Workbench = workbench;
  useStartupTasks(loggedIn, runWorkbenchSync);

  useLayoutEffect(() => {
    document.getElementById(BOOT_SHELL_ID)?.remove();
    document.documentElement.removeAttribute("data-session");
  }, []);

  // The queue follows the login: an agent's edits are shown and sent only
  // during that agent's session, whether it ends by a 401 or a log-out.
  // Opening the outbox is no part of the first frame; on the login screen
  // this is also what fetches the workbench while the agent types. A module
  // that did not arrive is fetched again by the retry, which runs this again.
  useEffect(() => {
    const userId = loggedIn ? currentUserId() : null;
    return afterFirstPaint(() => {
      loadWorkbench().then(
        ({ syncCoordinator }) => {
          if (userId !== null) void syncCoordinator.startSession(userId);
          else syncCoordinator.endSession();
        },
        () => undefined,
      );
    });
  }, [loggedIn, attempt]);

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

  const retryWorkbench = () => {
    workbench = lazy(loadWorkbench);
    setAttempt((n) => n + 1);
  };

  // One toast centre around both branches, so notices survive a login, a 401
  // or a workbench that could not be loaded. Logging in is a transition, so
  // the busy login form stays until the workbench is drawn; with a stored
  // session the shell's frame stands in until then.
  return (
    <ToastCenter>
      <OutboxSetAsideNotice />
      <SessionExpiredNotice />
      <Suspense fallback={<LoadingShell page={page} />}>
        {loggedIn ? (
          <ModuleBoundary
            key={attempt}
            what="工作台"
            onRetry={retryWorkbench}
            actions={
              <Button variant="outline" onClick={endSession}>
                {LOG_OUT_LABEL}
              </Button>
            }
            frame={(failure) => <ShellFrame page={page}>{failure}</ShellFrame>}
          >
            <Workbench page={page} onNavigate={setPage} onLogOut={endSession} />
          </ModuleBoundary>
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
