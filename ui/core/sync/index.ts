import { apiClient } from "../api";
import { shellInvoke } from "../shell";
import { NativeSyncBridge } from "./NativeSyncBridge";
import { resolveOutboxPath } from "./outboxPath";
import { SyncCoordinator } from "./SyncCoordinator";

export {
  NativeSyncBridge,
  type CommitAckResult,
  type NativeInvoke,
  type NativeOutboxEntry,
  type NativeOutboxListing,
  type NativeSyncStatus,
} from "./NativeSyncBridge";
export {
  NO_SESSION,
  NOT_CONFIRMED,
  QUEUE_NOT_READ,
  SERVER_FAILING,
  STUCK_RETRY_LIMIT,
  SYNC_BATCH_LIMIT,
  SyncCoordinator,
  type ConflictChoice,
  type ResolveOutcome,
  type SyncApi,
  type SyncCoordinatorOptions,
  type SyncListener,
} from "./SyncCoordinator";
export {
  entryFromOutbox,
  FIRST_SEQ,
  MemoryOutbox,
  NativeOutbox,
  OUTBOX_REASONS,
  OutboxError,
  StaleEditError,
  type Outbox,
  type OutboxBridge,
  type OutboxEdit,
  type SettleResult,
} from "./outbox";
export { RowEditor, withField, fieldChanges, type SaveOutcome } from "./RowEditor";
export { SAMPLE_LEDGER_ROWS, SAMPLE_QUEUED_OPS } from "./samples";
export { OUTBOX_FILE_NAME, resolveOutboxPath } from "./outboxPath";
export {
  OUTBOX_SET_ASIDE_EVENT,
  outboxSetAsideText,
  readSetAside,
  type OutboxSetAside,
} from "./outboxNotice";
export { currentUserId } from "./currentUser";
export { selectOutboxRows, type OutboxRow, type OutboxRowState } from "./outboxRows";
export { OPEN_ROW_EVENT, requestOpenRow, takeOpenRow } from "./openRow";
export { commitKey, JOURNAL_CAP, MemoryJournal, type Journal, type JournalEvent } from "./journal";
export {
  selectKnownRow,
  selectMergedRows,
  selectRowStatus,
  selectShownRow,
  selectShownRows,
  type ShownRow,
  selectView,
  type Entry,
  type QueueAction,
  type QueueState,
} from "./queueState";

/** The page's one bridge to the host's commands. */
export const nativeSyncBridge = new NativeSyncBridge();

/**
 * Whether the browser preview starts from the built-in samples: unless its
 * address asks for an empty desk (`?samples=none`), as the shell's outbox
 * starts. A comparison of the two would otherwise give the preview edits of
 * its own to replay, and conflicts to draw, that the window never has.
 */
function previewSamples(search: string): boolean {
  return new URLSearchParams(search).get("samples") !== "none";
}

/**
 * The page's one coordinator; inside the shell it opens the native outbox at
 * once and starts without the samples.
 */
export const syncCoordinator = new SyncCoordinator({
  api: apiClient,
  bridge: nativeSyncBridge,
  host: nativeSyncBridge,
  outboxPath: () => resolveOutboxPath(shellInvoke),
  seed:
    !nativeSyncBridge.available &&
    previewSamples(typeof location === "undefined" ? "" : location.search),
});
