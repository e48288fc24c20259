import { useLayoutEffect, useRef } from "react";
import {
  Button,
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  useShownWhenFree,
  useToast,
} from "../../kit";
import {
  EDITABLE_FIELD_LABELS,
  EDITABLE_LEDGER_FIELDS,
  type EditableLedgerField,
  type QueuedOp,
} from "../records";
import { syncCoordinator, type ConflictChoice, type ResolveOutcome } from "../sync";
import { useSyncView } from "./useSyncView";

const DONE_TEXT: Record<ConflictChoice, string> = {
  local: "已保留本地修改并覆盖服务器",
  server: "已采用服务器数据，本地修改已丢弃",
};

export const NOT_SENT_TEXT = "服务器暂不可达，本地修改已转为待同步，稍后自动重试";
export const STILL_CONFLICT_TEXT = "服务器暂不可达，本地修改未能写入，冲突仍待处理";
export const NOT_STORED_TEXT = "本机暂存库未能记录此处理结果，请稍后重试";
/** The server's copy chosen for an edit whose commit may already be on the server. */
export const SERVER_KEPT_TEXT = "已采用服务器数据";
export const CHANGED_TEXT = "这条修改刚有新的变化，请重新确认";
export const MAYBE_SENT_TEXT = "上次提交后未收到服务器确认，此修改可能已保存到服务器。";
export const GONE_TEXT = "此业务已在服务器上删除";
export const REFUSED_TEXT = "服务器拒绝了此修改，请修改后重试或丢弃";
export const DISCARDED_TEXT = "本地修改已丢弃";

// Made at first use, as the kit's money format is: the start of the page
// then does not load ICU's formatting data.
let amountFormat: Intl.NumberFormat | null = null;

function formatAmount(amount: number): string {
  amountFormat ??= new Intl.NumberFormat("zh-CN");
  return amountFormat.format(amount);
}

function editedAt(localTs: number): string {
  return new Date(localTs).toLocaleString("zh-CN", {
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
}

/**
 * "甲方联系人：王五（服务器：张三）；备注：已联系" for the fields the agent
 * changed, with the server's value beside each once the page knows it.
 */
export function changedFieldsText(op: QueuedOp): string {
  const fields = op.fields ?? {};
  const server = op.server;
  return EDITABLE_LEDGER_FIELDS.filter((key) => key in fields)
    .map((key: EditableLedgerField) => {
      const mine = `${EDITABLE_FIELD_LABELS[key]}：${fields[key] ?? ""}`;
      return server && key in server ? `${mine}（服务器：${server[key] ?? ""}）` : mine;
    })
    .join("；");
}

function outcomeToast(
  toast: ReturnType<typeof useToast>,
  op: QueuedOp,
  choice: ConflictChoice,
  outcome: ResolveOutcome,
): void {
  // Each text says what happened: keeping the local copy needs the server,
  // and an edit that may already be on the server was not simply thrown away.
  switch (outcome) {
    case "done":
      if (op.gone) toast.success(DISCARDED_TEXT);
      else toast.success(choice === "server" && op.sent ? SERVER_KEPT_TEXT : DONE_TEXT[choice]);
      break;
    case "notSent":
      toast.error(NOT_SENT_TEXT);
      break;
    case "failed":
      toast.error(STILL_CONFLICT_TEXT);
      break;
    case "refused":
      toast.error(REFUSED_TEXT);
      break;
    case "gone":
      toast.error(GONE_TEXT);
      break;
    case "notStored":
      toast.error(NOT_STORED_TEXT);
      break;
    case "stale":
      toast.error(CHANGED_TEXT);
      break;
    case "missing":
    case "busy":
      break;
  }
}

export interface ConflictDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/**
 * The conflicts and the agent's choice for each. It waits while another
 * panel or dialog holds the focus, so it never opens underneath one.
 */
export function ConflictDialog({ open, onOpenChange }: ConflictDialogProps) {
  const toast = useToast();
  const view = useSyncView();
  const shown = useShownWhenFree(open);
  const listRef = useRef<HTMLDivElement>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  // The place of the card whose choice just took it away, to move focus to its neighbour.
  const focusAt = useRef<number | null>(null);

  const settling = view.settling ?? [];
  const seqs = view.conflictOps.map((op) => op.seq).join(",");
  useLayoutEffect(() => {
    const at = focusAt.current;
    const list = listRef.current;
    if (at === null || !list) return;
    focusAt.current = null;
    if (list.contains(document.activeElement)) return;
    const cards = list.querySelectorAll<HTMLElement>(".conflict-card");
    const next = cards[Math.min(at, cards.length - 1)]?.querySelector<HTMLElement>("button");
    if (next) next.focus();
    else titleRef.current?.focus();
  }, [seqs]);

  const choose = async (op: QueuedOp, index: number, choice: ConflictChoice) => {
    const outcome = await syncCoordinator.resolveConflict(op.seq, choice);
    if (outcome === "done") focusAt.current = index;
    outcomeToast(toast, op, choice, outcome);
  };

  const discardSetAside = async (op: QueuedOp, index: number) => {
    const outcome = await syncCoordinator.discardSetAside(op.seq);
    if (outcome === "done") {
      focusAt.current = index;
      toast.success(DISCARDED_TEXT);
    } else if (outcome === "notStored") toast.error(NOT_STORED_TEXT);
    else if (outcome === "stale") toast.error(CHANGED_TEXT);
  };
  const attention = view.attentionOps ?? [];

  return (
    <Dialog open={shown} onOpenChange={onOpenChange}>
      <DialogHeader>
        <DialogTitle ref={titleRef} tabIndex={-1}>
          数据冲突确认
        </DialogTitle>
        <DialogDescription>
          以下业务在同一时间被本机与服务器（其他坐席/设备）同时修改。请确认保留哪一份数据。
        </DialogDescription>
      </DialogHeader>
      <div className="conflict-list" ref={listRef}>
        {view.conflictOps.length === 0 && attention.length === 0 ? (
          <div className="cell-secondary">没有待处理的冲突。</div>
        ) : (
          view.conflictOps.map((op, index) => {
            const nameId = `conflict-${op.seq}-company`;
            const busy = settling.includes(op.seq);
            const changed = changedFieldsText(op);
            return (
              <div key={op.seq} className="card conflict-card">
                <div className="conflict-card-text">
                  <div className="cell-primary" id={nameId}>
                    {op.payload?.company || op.id}
                  </div>
                  <div className="cell-secondary">
                    本地修改于 {editedAt(op.localTs)}
                    {op.payload?.totalAmount ? ` · ¥${formatAmount(op.payload.totalAmount)}` : ""}
                  </div>
                  {changed && <div className="cell-secondary">{changed}</div>}
                  {op.gone && <div className="cell-secondary">{GONE_TEXT}</div>}
                  {op.sent && !op.gone && <div className="cell-secondary">{MAYBE_SENT_TEXT}</div>}
                </div>
                <Button
                  size="sm"
                  variant="outline"
                  disabled={busy}
                  aria-describedby={nameId}
                  onClick={() => void choose(op, index, "server")}
                >
                  {op.gone ? "丢弃修改" : "以服务器为准"}
                </Button>
                {!op.gone && (
                  <Button
                    size="sm"
                    disabled={busy}
                    aria-describedby={nameId}
                    onClick={() => void choose(op, index, "local")}
                  >
                    以本地为准
                  </Button>
                )}
              </div>
            );
          })
        )}
        {attention.map((op, at) => {
          const nameId = `attention-${op.seq}-company`;
          const changed = changedFieldsText(op);
          return (
            <div key={op.seq} className="card conflict-card">
              <div className="conflict-card-text">
                <div className="cell-primary" id={nameId}>
                  {op.payload?.company || op.id}
                </div>
                <div className="cell-secondary">
                  {op.reason ? `服务器拒绝了此修改：${op.reason}` : REFUSED_TEXT}
                </div>
                {changed && <div className="cell-secondary">{changed}</div>}
              </div>
              <Button
                size="sm"
                variant="outline"
                disabled={settling.includes(op.seq)}
                aria-describedby={nameId}
                onClick={() => void discardSetAside(op, view.conflictOps.length + at)}
              >
                丢弃修改
              </Button>
            </div>
          );
        })}
      </div>
      <DialogFooter>
        <Button variant="outline" onClick={() => onOpenChange(false)}>
          稍后处理
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
