import { isInShell, shellInvoke } from "../shell";

/** The version this UI was built as; the running version in a plain browser. */
export const BUILD_VERSION: string = import.meta.env.VITE_VQR_APP_VERSION || __VQR_UI_VERSION__;

export const APP_VERSION_COMMAND = "plugin:app|version";

/**
 * The version of the application that runs this page. Inside the desktop
 * shell the host knows it, and it changes with an installed update; a host
 * that cannot say leaves the build's version.
 */
export async function runningVersion(): Promise<string> {
  if (!isInShell()) return BUILD_VERSION;
  try {
    const reply = await shellInvoke(APP_VERSION_COMMAND);
    return typeof reply === "string" && reply.trim() !== "" ? reply.trim() : BUILD_VERSION;
  } catch {
    return BUILD_VERSION;
  }
}
