/**
 * The sync status badge's place at the right of the top bar. It draws nothing
 * until the sync coordinator exists, so the bar never claims a sync state.
 */
export function SyncStatusBadge() {
  return null;
}
