import {
  Button,
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  useToast,
} from "../../kit";
import type { QueuedOp } from "../records";
import { syncCoordinator, type ConflictChoice } from "../sync";
import { useSyncView } from "./useSyncView";

const DONE_TEXT: Record<ConflictChoice, string> = {
  local: "已保留本地修改并覆盖服务器",
  server: "已采用服务器数据，本地修改已丢弃",
};

export const NOT_SENT_TEXT = "服务器暂不可达，本地修改已转为待同步，稍后自动重试";
export const NOT_STORED_TEXT = "本机暂存库未能记录此处理结果，请稍后重试";

const amountFormat = new Intl.NumberFormat("zh-CN");

function editedAt(localTs: number): string {
  return new Date(localTs).toLocaleString("zh-CN", {
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
}

export interface ConflictDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function ConflictDialog({ open, onOpenChange }: ConflictDialogProps) {
  const toast = useToast();
  const view = useSyncView();

  const choose = async (op: QueuedOp, choice: ConflictChoice) => {
    const outcome = await syncCoordinator.resolveConflict(op.seq, choice);
    // Keeping the local copy needs the server; when it could not be reached
    // the edit waits again, and saying it overwrote the server would be false.
    if (outcome === "notSent") toast.error(NOT_SENT_TEXT);
    else if (outcome === "notStored") toast.error(NOT_STORED_TEXT);
    else if (outcome === "done") toast.success(DONE_TEXT[choice]);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogHeader>
        <DialogTitle>数据冲突确认</DialogTitle>
        <DialogDescription>
          以下业务在同一时间被本机与服务器（其他坐席/设备）同时修改。请确认保留哪一份数据。
        </DialogDescription>
      </DialogHeader>
      <div className="conflict-list">
        {view.conflictOps.length === 0 ? (
          <div className="cell-secondary">没有待处理的冲突。</div>
        ) : (
          view.conflictOps.map((op) => (
            <div key={op.seq} className="card conflict-card">
              <div className="conflict-card-text">
                <div className="cell-primary">{op.payload?.company || op.id}</div>
                <div className="cell-secondary">
                  本地修改于 {editedAt(op.localTs)}
                  {op.payload?.totalAmount
                    ? ` · ¥${amountFormat.format(op.payload.totalAmount)}`
                    : ""}
                </div>
              </div>
              <Button size="sm" variant="outline" onClick={() => void choose(op, "server")}>
                以服务器为准
              </Button>
              <Button size="sm" onClick={() => void choose(op, "local")}>
                以本地为准
              </Button>
            </div>
          ))
        )}
      </div>
      <DialogFooter>
        <Button variant="outline" onClick={() => onOpenChange(false)}>
          稍后处理
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
