import { Badge } from "../../kit";
import { setOutboxDialogOpen } from "./outboxDialogState";
import { badgeLine } from "./statusLines";
import { useSyncView } from "./useSyncView";

/** The one-line summary of the change queue at the right of the top bar; it opens the outbox. */
export function SyncStatusBadge() {
  const line = badgeLine(useSyncView());
  return (
    <button
      type="button"
      className="badge-button"
      aria-haspopup="dialog"
      aria-label={`${line.text}，查看待同步的修改`}
      onClick={() => setOutboxDialogOpen(true)}
    >
      <Badge variant={line.variant}>{line.text}</Badge>
    </button>
  );
}
