import { apiClient, SessionStore } from "../api";
import { NativeSyncBridge, shellInvoke } from "./NativeSyncBridge";
import { resolveOutboxPath } from "./outboxPath";
import { SyncCoordinator } from "./SyncCoordinator";

export {
  NativeSyncBridge,
  type NativeInvoke,
  type NativeOutboxEntry,
  type NativeSyncStatus,
} from "./NativeSyncBridge";
export {
  STUCK_RETRY_LIMIT,
  SYNC_BATCH_LIMIT,
  SyncCoordinator,
  type ConflictChoice,
  type NativeOutbox,
  type SyncApi,
  type SyncCoordinatorOptions,
  type SyncListener,
} from "./SyncCoordinator";
export { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "./samples";
export { OUTBOX_FILE_NAME, resolveOutboxPath } from "./outboxPath";

/** The page's one bridge to the host's commands. */
export const nativeSyncBridge = new NativeSyncBridge();

/** The user queued edits belong to: the stored login name, or "anon". */
export function currentUserId(): string {
  return SessionStore.username() || "anon";
}

/** The page's one coordinator; inside the shell it opens the native outbox at once. */
export const syncCoordinator = new SyncCoordinator({
  api: apiClient,
  bridge: nativeSyncBridge,
  userId: currentUserId,
  outboxPath: () => resolveOutboxPath(shellInvoke),
});
