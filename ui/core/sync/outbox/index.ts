export {
  OUTBOX_REASONS,
  OutboxError,
  outboxReason,
  sameJson,
  StaleEditError,
  storable,
  type Outbox,
  type OutboxEdit,
  type OutboxErrorKind,
  type OutboxListing,
  type SettledThenSent,
  type SettleResult,
} from "./Outbox";
export { FIRST_SEQ, MemoryOutbox, OUTBOX_LIMIT } from "./MemoryOutbox";
export { entryFromOutbox, NativeOutbox, type OutboxBridge } from "./NativeOutbox";
export { compareVersions, versionText } from "./versionText";
