/**
 * The sync banner's place above every screen. It draws nothing until the sync
 * coordinator exists: an empty queue has nothing to report.
 */
export function SyncBanner() {
  return null;
}
