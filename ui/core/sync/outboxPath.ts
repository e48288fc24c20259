import type { NativeInvoke } from "./NativeSyncBridge";

/** The outbox file inside the per-user application-data directory. */
export const OUTBOX_FILE_NAME = "vqr_outbox.sqlite3";

/** The shell's query for the per-user application-data directory. */
export const DATA_DIR_COMMAND = "plugin:path|resolve_directory";
export const DATA_DIR_ARGS = { directory: "appData" } as const;

function isAbsolute(path: string): boolean {
  return path.startsWith("/") && !path.split("/").includes("..");
}

/**
 * The outbox file's absolute path, or null when the shell names no usable
 * directory. A relative path would land wherever the host happens to run, so
 * it is never used.
 */
export async function resolveOutboxPath(invoke: NativeInvoke): Promise<string | null> {
  let dir: unknown;
  try {
    dir = await invoke(DATA_DIR_COMMAND, { ...DATA_DIR_ARGS });
  } catch {
    return null;
  }
  if (typeof dir !== "string" || !isAbsolute(dir)) return null;
  return `${dir.replace(/\/+$/, "")}/${OUTBOX_FILE_NAME}`;
}
