import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  Badge,
  Button,
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  useShownWhenFree,
  useToast,
  type BadgeVariant,
} from "../../kit";
import {
  requestOpenRow,
  selectOutboxRows,
  syncCoordinator,
  type JournalEvent,
  type OutboxRow,
  type OutboxRowState,
} from "../sync";
import {
  CHANGED_TEXT,
  changedFieldsText,
  DISCARDED_TEXT,
  MAYBE_SENT_TEXT,
  NOT_STORED_TEXT,
} from "./ConflictDialog";
import { FAILURE_CLASS_TEXT, journalText } from "./journalText";
import { setOutboxDialogOpen, useOutboxDialogOpen } from "./outboxDialogState";
import { useQueueState } from "./useSyncView";

export const OUTBOX_TITLE = "待同步的修改";
export const JOURNAL_LIMIT = 50;
export const BUSY_TEXT = "正在同步，请稍后再放弃这条修改";
export const RETRY_TEXT = "已重新加入同步";

const STATE_TEXT: Record<OutboxRowState, { text: string; variant: BadgeVariant }> = {
  pending: { text: "待同步", variant: "warning" },
  conflict: { text: "冲突", variant: "destructive" },
  refused: { text: "需要处理", variant: "destructive" },
  stuck: { text: "卡死", variant: "destructive" },
};

function clock(ms: number, withDate: boolean): string {
  return new Date(ms).toLocaleString("zh-CN", {
    ...(withDate ? { month: "2-digit", day: "2-digit" } : {}),
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
  });
}

/** "最近尝试 14:05:09 · 服务器不可达：服务器暂不可达", or that none was made by this page. */
export function attemptText(row: OutboxRow): string {
  const attempt = row.attempt;
  if (!attempt) return "本次打开后尚未尝试提交";
  const at = `最近尝试 ${clock(attempt.at, false)}`;
  if (!attempt.failure) return `${at} · 已送达`;
  const kind = FAILURE_CLASS_TEXT[attempt.failure.kind] ?? attempt.failure.kind;
  return `${at} · ${kind}：${attempt.failure.reason}`;
}

/** The one outbox dialog of the page; the badge and the banner open it. */
export function OutboxDialogHost() {
  const open = useOutboxDialogOpen();
  return <OutboxDialog open={open} onOpenChange={setOutboxDialogOpen} />;
}

export interface OutboxDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/**
 * Every entry of the agent's outbox, with why it waits, and the journal's
 * latest events. It waits while another panel or dialog holds the focus, so
 * it never opens underneath one.
 */
export function OutboxDialog({ open, onOpenChange }: OutboxDialogProps) {
  const toast = useToast();
  const shown = useShownWhenFree(open);
  const queue = useQueueState();
  const [asking, setAsking] = useState<number | null>(null);
  const [events, setEvents] = useState<JournalEvent[]>([]);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const focusAt = useRef<number | null>(null);

  useEffect(() => {
    if (!open) setAsking(null);
  }, [open]);

  // Every entry's row copies its fields: made only while the list is shown.
  const rows = useMemo(() => (shown ? selectOutboxRows(queue) : []), [shown, queue]);
  const seqs = rows.map((r) => r.op.seq).join(",");
  // The journal is read again whenever what the dialog lists moved.
  const moved = `${seqs}|${queue.syncing}|${rows.map((r) => r.state).join(",")}`;
  useEffect(() => {
    if (!shown) return;
    let current = true;
    void syncCoordinator.journalEvents(JOURNAL_LIMIT).then((list) => {
      if (current) setEvents(list);
    });
    return () => {
      current = false;
    };
  }, [shown, moved]);

  useLayoutEffect(() => {
    const at = focusAt.current;
    const list = listRef.current;
    if (at === null || !list) return;
    focusAt.current = null;
    if (list.contains(document.activeElement)) return;
    const cards = list.querySelectorAll<HTMLElement>(".outbox-card");
    const next = cards[Math.min(at, cards.length - 1)]?.querySelector<HTMLElement>("button");
    if (next) next.focus();
    else titleRef.current?.focus();
  }, [seqs]);

  const settling = queue.settling;

  const retry = async (row: OutboxRow) => {
    if (await syncCoordinator.retryEntry(row.op.seq)) toast.success(RETRY_TEXT);
    else toast.error(NOT_STORED_TEXT);
  };

  const discard = async (row: OutboxRow, index: number) => {
    setAsking(null);
    const outcome = await syncCoordinator.discardEntry(row.op.seq);
    if (outcome === "done") {
      focusAt.current = index;
      toast.success(DISCARDED_TEXT);
    } else if (outcome === "busy") toast.error(BUSY_TEXT);
    else if (outcome === "stale") toast.error(CHANGED_TEXT);
    else if (outcome !== "missing") toast.error(NOT_STORED_TEXT);
  };

  const openRow = (row: OutboxRow) => {
    onOpenChange(false);
    requestOpenRow(row.op.id);
  };

  return (
    <Dialog open={shown} onOpenChange={onOpenChange} className="outbox-dialog">
      <DialogHeader>
        <DialogTitle ref={titleRef} tabIndex={-1}>
          {OUTBOX_TITLE}
        </DialogTitle>
        <DialogDescription>
          暂存在本机、尚未确认保存到服务器的修改。可逐条重试、放弃，或打开对应的业务。
        </DialogDescription>
      </DialogHeader>
      {rows.length === 0 ? (
        <p className="cell-secondary outbox-empty">没有待同步的修改。</p>
      ) : (
        <ul className="conflict-list outbox-list" ref={listRef} aria-label={OUTBOX_TITLE}>
          {rows.map((row, index) => {
            const { op } = row;
            const nameId = `outbox-${op.seq}-name`;
            const changed = changedFieldsText(op);
            const state = STATE_TEXT[row.state];
            const busy = settling.includes(op.seq);
            const name = [op.payload?.company || op.id, op.payload?.bizNo].filter(Boolean);
            return (
              <li key={op.seq} className="card conflict-card outbox-card" aria-labelledby={nameId}>
                <div className="conflict-card-text">
                  <div className="cell-primary" id={nameId}>
                    {name.join(" · ")}
                  </div>
                  {changed && <div className="cell-secondary">{changed}</div>}
                  <div className="cell-secondary">
                    <Badge variant={state.variant}>{state.text}</Badge>
                    {op.reason ? ` ${op.reason}` : ""}
                  </div>
                  <div className="cell-secondary">{attemptText(row)}</div>
                  {op.sent && <div className="cell-secondary">{MAYBE_SENT_TEXT}</div>}
                  {asking === op.seq && (
                    <div role="group" aria-label="确认放弃" className="outbox-confirm">
                      <div className="cell-secondary">放弃后将丢弃：{changed || "这条修改"}</div>
                      <div className="cell-secondary">此操作无法撤销。</div>
                      <Button
                        size="sm"
                        variant="destructive"
                        disabled={busy}
                        aria-describedby={nameId}
                        onClick={() => void discard(row, index)}
                      >
                        确认放弃
                      </Button>
                      <Button size="sm" variant="outline" autoFocus onClick={() => setAsking(null)}>
                        取消
                      </Button>
                    </div>
                  )}
                </div>
                {(row.state === "refused" || row.state === "stuck") && (
                  <Button
                    size="sm"
                    disabled={busy}
                    aria-describedby={nameId}
                    onClick={() => void retry(row)}
                  >
                    重试
                  </Button>
                )}
                <Button
                  size="sm"
                  variant="outline"
                  disabled={busy || asking === op.seq}
                  aria-describedby={nameId}
                  onClick={() => setAsking(op.seq)}
                >
                  放弃
                </Button>
                <Button
                  size="sm"
                  variant="outline"
                  aria-describedby={nameId}
                  onClick={() => openRow(row)}
                >
                  打开
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      <section aria-labelledby="outbox-journal-title" className="outbox-journal">
        <h3 className="settings-h2" id="outbox-journal-title">
          同步记录
        </h3>
        {events.length === 0 ? (
          <p className="cell-secondary">暂无同步记录。</p>
        ) : (
          <ol className="outbox-journal-list">
            {events.map((event) => (
              <li key={event.id} className="cell-secondary">
                <time dateTime={event.ts}>{clock(Date.parse(event.ts), true)}</time>{" "}
                {journalText(event)}
              </li>
            ))}
          </ol>
        )}
      </section>
      <DialogFooter>
        <Button variant="outline" onClick={() => onOpenChange(false)}>
          关闭
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
