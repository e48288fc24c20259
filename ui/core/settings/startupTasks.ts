import { useEffect } from "react";
import { afterFirstPaint, type WhenPainted } from "./afterFirstPaint";
import { DEFAULT_SETTINGS, applyTheme, loadSettings } from "./settingsStore";
import { scheduleUpdateCheck } from "./updateClient";

/** Starts one replay run; its result and failures are the coordinator's business. */
export type RunSync = () => Promise<unknown>;

/**
 * The stored theme, applied before the first render: the first screen shows
 * it, so it must not arrive a frame late.
 */
export function applyStoredTheme(): void {
  applyTheme(loadSettings().theme);
}

/**
 * Arms the periodic replay from freshly read settings and returns its stop.
 * A stored frequency that is no positive number falls back to the default, so
 * a bad value cannot turn the timer into a busy loop.
 */
export function startSyncTimer(runSync: RunSync): () => void {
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
 * The root's start-up tasks after the theme (`applyStoredTheme`), in order:
 * the silent update check, and the replay timer, which is set up again on
 * every change of `loggedIn`. Neither shows on the first screen, so both wait
 * for its first paint.
 */
export function useStartupTasks(
  loggedIn: boolean,
  runSync: RunSync,
  whenPainted: WhenPainted = afterFirstPaint,
): void {
  useEffect(() => {
    let cancelCheck = () => {};
    const cancelWait = whenPainted(() => {
      cancelCheck = scheduleUpdateCheck();
    });
    return () => {
      cancelWait();
      cancelCheck();
    };
  }, [whenPainted]);

  useEffect(() => {
    let stop = () => {};
    const cancelWait = whenPainted(() => {
      stop = startSyncTimer(runSync);
    });
    return () => {
      cancelWait();
      stop();
    };
  }, [loggedIn, runSync, whenPainted]);
}
