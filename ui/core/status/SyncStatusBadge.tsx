import { Badge } from "../../kit";
import { badgeLine } from "./statusLines";
import { useSyncView } from "./useSyncView";

/** The one-line summary of the change queue at the right of the top bar. */
export function SyncStatusBadge() {
  const line = badgeLine(useSyncView());
  return <Badge variant={line.variant}>{line.text}</Badge>;
}
