import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import { ApiConfig } from "../../core/api";
import { networkState, useOnReconnect } from "../../core/net";
import { usePagedQuery } from "../../core/query";
import type { LedgerRow, RowSyncStatus } from "../../core/records";
import { useQueueState } from "../../core/status/useSyncView";
import { OPEN_ROW_EVENT, selectMergedRows, selectShownRows, takeOpenRow } from "../../core/sync";
import {
  Badge,
  Button,
  ColumnHeader,
  formatMoney,
  Input,
  LocalCopyNote,
  preDiscountAmount,
  TableLoadFailed,
  TableMessage,
  useLoadMoreFocus,
  useToast,
} from "../../kit";
import { Card } from "../../kit/Card";
import { LedgerEditSheet } from "./LedgerEditSheet";
import { useRowRefocus } from "./rowRefocus";
import { fetchLedgerRowsOrCopy, rowsOverCopy } from "./ledgerSource";
import { ledgerTotals, rowsInView, SYNC_BADGES } from "./ledgerView";

const COLUMNS = [
  "业务编号",
  "使用单位",
  "委托日期",
  "检测月份",
  "电梯/限速器/砝码",
  "年检费",
  "合同总价",
  "优惠前(300/500)",
  "甲方联系人",
  "维保单位",
  "业务员",
  "检测机构",
  "同步",
];

const FIRST_LOAD_FAILED = "台账加载失败（Velmo 未起/数据路由 501），展示本地合并缓存";
const NEXT_PAGE_FAILED = "加载下一页失败";
export const NO_MATCH_TEXT = "没有匹配的业务";
export const NO_ROWS_TEXT = "暂无业务数据";

export function LedgerTable() {
  const toast = useToast();
  // Row badges and replayed values follow the queue: a sync run, a queued
  // edit or a resolved conflict redraws them.
  const queue = useQueueState();
  const ledger = usePagedQuery({
    fetchPage: fetchLedgerRowsOrCopy,
    onError: (_error, kind) => toast.error(kind === "first" ? FIRST_LOAD_FAILED : NEXT_PAGE_FAILED),
  });
  // A conflict settled for the server's copy, or one that wants the
  // server's values, reads the rows again.
  const refresh = useRef(ledger.refresh);
  refresh.current = ledger.refresh;
  useEffect(() => {
    if (queue.rowsWanted > 0) void refresh.current();
  }, [queue.rowsWanted]);
  // Back online, the copy gives way to the server's rows with no click.
  useOnReconnect(networkState, () => {
    if (ledger.copiedAt !== null || ledger.status === "error") void ledger.refresh();
  });
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<LedgerRow | null>(null);
  const refocus = useRowRefocus(selected);
  // Without the server's answer the local picture is shown; it changes when
  // edits queued before a restart come back from the outbox.
  const failed = ledger.status === "error";
  const copied = ledger.copiedAt !== null;
  const rows = useMemo(
    () =>
      failed ? selectMergedRows(queue) : copied ? rowsOverCopy(queue, ledger.items) : ledger.items,
    [failed, copied, queue, ledger.items],
  );
  // Counted over the copy, the cards say so.
  const counted = copied ? "（本机副本）" : "";
  const loading = ledger.status === "pending" || ledger.fetchingFirst;
  const more = useLoadMoreFocus(refocus.table, ledger.fetchingNext);

  // A keystroke in the search box filters once and redraws only the rows
  // that come or go; a long ledger would otherwise be drawn whole each time.
  const visible = useMemo(() => rowsInView(rows, search), [rows, search]);
  const totals = useMemo(() => ledgerTotals(visible), [visible]);
  // Each row as shown, made once per change of the queue; a row the change
  // did not touch keeps its object and is not drawn again.
  const shownRows = useMemo(() => selectShownRows(queue, visible), [queue, visible]);
  const shown = useRef(visible);
  useLayoutEffect(() => {
    shown.current = visible;
  }, [visible]);
  const { openedAt } = refocus;
  const openRow = useCallback(
    (row: LedgerRow) => {
      openedAt(shown.current.indexOf(row));
      setSelected(row);
    },
    [openedAt],
  );

  // A row the outbox dialog asked to open, taken once the rows are here:
  // the loaded copy, else the local picture, which holds every queued row.
  const [openAsked, setOpenAsked] = useState(0);
  useEffect(() => {
    const asked = () => setOpenAsked((n) => n + 1);
    window.addEventListener(OPEN_ROW_EVENT, asked);
    return () => window.removeEventListener(OPEN_ROW_EVENT, asked);
  }, []);
  useEffect(() => {
    if (loading) return;
    // The local picture copies every known row: made only once a row is asked for.
    let pool: LedgerRow[] | null = null;
    const rowOf = (id: string) =>
      (pool ??= [...rows, ...selectMergedRows(queue)]).find((r) => r.id === id);
    const id = takeOpenRow((want) => rowOf(want) !== undefined);
    const row = id === null ? undefined : rowOf(id);
    if (row) setSelected(row);
  }, [openAsked, rows, loading, queue]);

  return (
    <>
      {ledger.copiedAt !== null && <LocalCopyNote takenAt={ledger.copiedAt} />}
      <section className="summary-grid">
        <Card className="summary-card summary-card-stack">
          <div className="cell-secondary">业务单数{counted}</div>
          <div className="tnum summary-value">{totals.count}</div>
        </Card>
        <Card className="summary-card summary-card-stack">
          <div className="cell-secondary">电梯总台数{counted}</div>
          <div className="tnum summary-value">{totals.elevators}</div>
        </Card>
        <Card className="summary-card summary-card-stack">
          <div className="cell-secondary">合同总价合计{counted}</div>
          <div className="tnum summary-value">{formatMoney(totals.totalAmount)}</div>
        </Card>
        <Card className="summary-card summary-card-stack">
          <div className="cell-secondary">数据来源</div>
          <div className="summary-value-text">
            {copied ? "本机副本" : `Velmo ${ApiConfig.baseUrl}`}
          </div>
        </Card>
      </section>

      <div className="toolbar">
        <Input
          placeholder="搜索单位 / 编号 / 联系人…"
          aria-label="搜索台账"
          className="toolbar-search"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <Button variant="outline" onClick={() => void ledger.refresh()}>
          刷新
        </Button>
        <Button
          className="toolbar-end"
          onClick={() => toast.success("新增业务（阶段2：bizNo 由服务端事务内生成，DR-02）")}
        >
          ＋ 新增业务
        </Button>
      </div>

      <div className="table-wrap">
        <table className="table" ref={refocus.table} aria-label="业务汇总台账">
          <thead>
            <tr>
              {COLUMNS.map((heading) => (
                <ColumnHeader key={heading} label={heading} />
              ))}
            </tr>
          </thead>
          <tbody>
            {loading && (
              <tr>
                <td colSpan={COLUMNS.length} className="cell-secondary">
                  加载中…
                </td>
              </tr>
            )}
            {!loading && visible.length === 0 && rows.length > 0 && (
              <TableMessage columns={COLUMNS.length}>{NO_MATCH_TEXT}</TableMessage>
            )}
            {!loading && rows.length === 0 && ledger.status === "error" && (
              <TableLoadFailed columns={COLUMNS.length} onRetry={() => void ledger.refresh()} />
            )}
            {!loading && rows.length === 0 && ledger.status === "success" && (
              <TableMessage columns={COLUMNS.length}>{NO_ROWS_TEXT}</TableMessage>
            )}
            {visible.map((loaded, i) => (
              <LedgerTableRow
                key={loaded.id}
                loaded={loaded}
                row={shownRows[i].row}
                status={shownRows[i].status}
                onOpen={openRow}
              />
            ))}
          </tbody>
        </table>
      </div>

      {ledger.next && (
        <div className="load-more">
          <Button
            ref={more.button}
            variant="outline"
            disabled={ledger.fetchingNext}
            onClick={() => {
              more.pressed();
              void ledger.fetchNext();
            }}
          >
            {ledger.fetchingNext ? "加载中…" : "加载更多（keyset 游标）"}
          </Button>
        </div>
      )}

      <LedgerEditSheet
        row={selected}
        onClose={() => setSelected(null)}
        onSaved={() => void ledger.refresh()}
      />
    </>
  );
}

interface LedgerTableRowProps {
  /** The row as loaded, which a click opens. */
  loaded: LedgerRow;
  /** The row as the agent should see it: with their queued edits of it replayed. */
  row: LedgerRow;
  status: RowSyncStatus;
  onOpen: (row: LedgerRow) => void;
}

/** One row, drawn again only when what it shows or its handler changes. */
const LedgerTableRow = memo(function LedgerTableRow({
  loaded,
  row,
  status,
  onOpen,
}: LedgerTableRowProps) {
  const open = () => onOpen(loaded);
  const openOnKey = (event: KeyboardEvent<HTMLTableRowElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    open();
  };
  const badge = SYNC_BADGES[status] ?? SYNC_BADGES.synced;
  const original =
    row.originalAmount ?? preDiscountAmount(row.inspectionFee, row.governorE, row.weightF);
  return (
    <tr
      tabIndex={0}
      onClick={open}
      onKeyDown={openOnKey}
      data-row-id={row.id}
      aria-label={`${row.bizNo || "新行"} ${row.company}，${badge.text}`}
    >
      <td className="mono cell-nowrap">{row.bizNo || "新行"}</td>
      <td className="ledger-company-cell">
        <div className="cell-primary">{row.company}</div>
        <div className="cell-secondary">{row.deviceAddress ?? ""}</div>
      </td>
      <td className="tnum cell-nowrap">{row.entrustedAt}</td>
      <td className="cell-secondary cell-nowrap">{(row.inspectionMonths ?? []).join(" / ")}</td>
      <td className="tnum cell-nowrap">
        {[row.elevators, row.governorE, row.weightF].join(" / ")}
      </td>
      <td className="tnum cell-nowrap">{formatMoney(row.inspectionFee)}</td>
      <td className="tnum cell-nowrap cell-primary">{formatMoney(row.totalAmount)}</td>
      <td className="tnum cell-secondary cell-nowrap">{formatMoney(original)}</td>
      <td>
        <div>{row.owner}</div>
        <div className="cell-secondary">{row.contactPhone}</div>
      </td>
      <td className="ledger-maintenance-cell">
        <div>{row.maintenanceCompany}</div>
        <div className="cell-secondary">
          {[row.maintenancePerson, row.maintenancePhone].join(" · ")}
        </div>
      </td>
      <td className="cell-nowrap">{row.businessOwner}</td>
      <td>
        {row.inspectionAgency ? (
          row.inspectionAgency
        ) : (
          <span className="cell-secondary">未指派</span>
        )}
      </td>
      <td className="cell-nowrap">
        <Badge variant={badge.variant}>{badge.text}</Badge>
      </td>
    </tr>
  );
});
