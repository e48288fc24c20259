import { useEffect } from "react";
import { syncCoordinator } from "../sync";
import { DEFAULT_SETTINGS, applyTheme, loadSettings } from "./settingsStore";
import { scheduleUpdateCheck } from "./updateClient";

/** Starts one replay run; its result and failures are the coordinator's business. */
export type RunSync = () => Promise<unknown>;

const coordinatorRun: RunSync = () => syncCoordinator.runSync();

/**
 * Arms the periodic replay from freshly read settings and returns its stop.
 * A stored frequency that is no positive number falls back to the default, so
 * a bad value cannot turn the timer into a busy loop.
 */
export function startSyncTimer(runSync: RunSync = coordinatorRun): () => void {
  const settings = loadSettings();
  if (settings.syncEnabled !== true) return () => {};
  const seconds =
    typeof settings.syncFreqSec === "number" &&
    Number.isFinite(settings.syncFreqSec) &&
    settings.syncFreqSec > 0
      ? settings.syncFreqSec
      : DEFAULT_SETTINGS.syncFreqSec;
  const timer = setInterval(() => {
    void Promise.resolve()
      .then(runSync)
      .catch(() => undefined);
  }, seconds * 1000);
  return () => clearInterval(timer);
}

/**
 * The root's start-up tasks, in order: the theme, the silent update check,
 * and the replay timer, which is set up again on every change of `loggedIn`.
 */
export function useStartupTasks(loggedIn: boolean, runSync: RunSync = coordinatorRun): void {
  useEffect(() => {
    applyTheme(loadSettings().theme);
    return scheduleUpdateCheck();
  }, []);

  useEffect(() => startSyncTimer(runSync), [loggedIn, runSync]);
}
