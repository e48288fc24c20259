import { useEffect, useRef, useState } from "react";
import { Button, joinClassNames, useFocusRescue, useToast } from "../../kit";
import { syncCoordinator } from "../sync";
import { ConflictDialog } from "./ConflictDialog";
import { setOutboxDialogOpen } from "./outboxDialogState";
import { bannerLine } from "./statusLines";
import { runSyncWithToasts } from "./syncAction";
import { useSyncView } from "./useSyncView";

export const AUTO_SYNC_INTERVAL_MS = 30_000;

/**
 * The state of the change queue above every screen, with the manual sync,
 * the conflict dialog and the 30 s auto-sync while changes are pending. It
 * exists only while an agent is logged in.
 */
export function SyncBanner() {
  const toast = useToast();
  const view = useSyncView();
  const [dialogOpen, setDialogOpen] = useState(false);
  const toastRef = useRef(toast);
  toastRef.current = toast;
  // A run swaps the banner's button ("立即同步" becomes "处理冲突") under the
  // agent's focus; the focus stays in the banner.
  const bannerRef = useRef<HTMLDivElement>(null);
  useFocusRescue(bannerRef);

  const { online, pendingCount, syncing } = view;
  useEffect(() => {
    const timer = setInterval(() => {
      if (online && pendingCount > 0 && !syncing) void runSyncWithToasts(toastRef.current, true);
    }, AUTO_SYNC_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [online, pendingCount, syncing]);

  const line = bannerLine(view);
  if (line.kind === "none") return null;

  const alert = line.kind === "stuck" || line.kind === "unreadable" ? line : null;
  const conflicts = alert ? alert.conflicts : line.kind === "conflict" ? line.conflicts : 0;
  // The dialog also lists the edits set aside, to be discarded there.
  const dialog = conflicts > 0 || view.stuckCount > 0;
  // The stuck and unreadable alerts keep the pending edits in sight and in reach.
  const pendingText = alert ? alert.pending : line.kind === "pending" ? line.text : null;
  const tone = line.kind === "offline" ? "offline" : line.kind === "pending" ? "pending" : "alert";
  const icon = line.kind === "offline" ? "⇄" : line.kind === "pending" ? "⟳" : "⚠";

  return (
    <>
      <div
        ref={bannerRef}
        className={joinClassNames("banner", `banner-tone-${tone}`)}
        role={tone === "alert" ? "alert" : "status"}
      >
        <span
          aria-hidden="true"
          className={joinClassNames(
            "banner-icon",
            line.kind === "pending" && syncing && "banner-spin",
          )}
        >
          {icon}
        </span>
        {/* A block, not a span: the desktop web view gives screen readers no
            text of a flex live region's inline children. */}
        <div className="banner-text">
          {line.kind === "conflict" ? (
            <>
              有 <strong>{line.conflicts}</strong>{" "}
              条数据在本地与服务器同时被修改，需要您确认保留哪一份。
            </>
          ) : (
            line.text
          )}
          {alert?.pending && ` ${alert.pending}`}
        </div>
        {line.kind === "stuck" && (
          <Button size="sm" variant="outline" onClick={() => void syncCoordinator.retryStuck()}>
            重试
          </Button>
        )}
        {dialog && (
          <Button size="sm" onClick={() => setDialogOpen(true)}>
            {conflicts > 0 ? "处理冲突" : "查看修改"}
          </Button>
        )}
        <Button size="sm" variant="ghost" onClick={() => setOutboxDialogOpen(true)}>
          待同步的修改
        </Button>
        {pendingText && (
          <Button
            size="sm"
            variant="outline"
            disabled={syncing}
            onClick={() => void runSyncWithToasts(toast)}
          >
            {syncing ? "同步中…" : "立即同步"}
          </Button>
        )}
      </div>
      {dialog && <ConflictDialog open={dialogOpen} onOpenChange={setDialogOpen} />}
    </>
  );
}
