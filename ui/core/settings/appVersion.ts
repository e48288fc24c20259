import { currentShell, shellInvoke } from "../shell";

/** The version this UI was built as; the running version in a plain browser. */
export const BUILD_VERSION: string = import.meta.env.VITE_VQR_APP_VERSION || __VQR_UI_VERSION__;

export const APP_VERSION_COMMAND = "plugin:app|version";

// The host reads its version once, when it starts, and a new version comes
// with a new start: the answer holds for as long as the page lives under the
// host that gave it. Known beforehand, it is drawn with the settings screen's
// first frame instead of one frame later.
const answers = new WeakMap<object, string>();

/**
 * The version of the application that runs this page. Inside the desktop
 * shell the host knows it, and it changes with an installed update; a host
 * that cannot say leaves the build's version, and is asked again next time.
 */
export async function runningVersion(): Promise<string> {
  const shell = currentShell();
  if (!shell) return BUILD_VERSION;
  const known = answers.get(shell);
  if (known !== undefined) return known;
  try {
    const reply = await shellInvoke(APP_VERSION_COMMAND);
    if (typeof reply !== "string" || reply.trim() === "") return BUILD_VERSION;
    answers.set(shell, reply.trim());
    return reply.trim();
  } catch {
    return BUILD_VERSION;
  }
}

/** The running version if it is known without asking the host; null until the host has said. */
export function knownRunningVersion(): string | null {
  const shell = currentShell();
  return shell ? (answers.get(shell) ?? null) : BUILD_VERSION;
}

/** Asks the host for its version once the page is idle; gives the cancel. */
export function prefetchRunningVersion(): () => void {
  if (!currentShell()) return () => undefined;
  if (typeof requestIdleCallback === "function") {
    const handle = requestIdleCallback(() => void runningVersion(), { timeout: 1000 });
    return () => cancelIdleCallback(handle);
  }
  const timer = setTimeout(() => void runningVersion(), 50);
  return () => clearTimeout(timer);
}
