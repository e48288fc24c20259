import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import { apiClient } from "../../core/api";
import { keptList } from "../../core/copy";
import { networkState, useOnReconnect } from "../../core/net";
import { usePagedQuery, type Page } from "../../core/query";
import type { ElevatorListItem } from "../../core/records";
import {
  Badge,
  Button,
  ColumnHeader,
  Input,
  LocalCopyNote,
  TableLoadFailed,
  TableMessage,
  useLoadMoreFocus,
  useToast,
} from "../../kit";
import { Card } from "../../kit/Card";
import { ElevatorDetailDialog } from "./ElevatorDetailDialog";
import {
  ELEVATOR_PAGE_SIZE,
  REGISTRY_TOTAL,
  dateText,
  filterElevators,
  isInUse,
  summarize,
  textOr,
  withUnit,
} from "./registryView";

const FIRST_LOAD_FAILED = "电梯资产加载失败（Velmo 未起/数据路由 501 属预期）";
const NEXT_PAGE_FAILED = "加载下一页失败";
const COLUMNS = [
  "使用单位 / 地址",
  "设备标识",
  "电梯类型",
  "日期",
  "维保信息",
  "核心参数",
  "状态",
  "电话",
];
export const NO_MATCH_TEXT = "没有匹配的电梯";
export const NO_ITEMS_TEXT = "暂无电梯数据";

/** A reply without an item list is a failed load, not an empty page. */
async function fetchElevators(cursor: string | null): Promise<Page<ElevatorListItem>> {
  const reply = await apiClient.listElevators({
    cursor: cursor ?? undefined,
    pageSize: ELEVATOR_PAGE_SIZE,
  });
  if (!Array.isArray(reply?.items)) throw new Error("电梯列表响应缺少 items");
  const next = reply.meta?.nextCursor;
  return { items: reply.items, next: typeof next === "string" && next !== "" ? next : null };
}

/** Every page the agent loads is kept, and shown when the server cannot be reached. */
const fetchElevatorsOrCopy = keptList<ElevatorListItem>(
  "elevators",
  (item) => item.elevatorId,
).wrap(fetchElevators);

const numberFormat = new Intl.NumberFormat("zh-CN");

export function ElevatorList() {
  const toast = useToast();
  const elevators = usePagedQuery({
    fetchPage: fetchElevatorsOrCopy,
    onError: (_error, kind) => toast.error(kind === "first" ? FIRST_LOAD_FAILED : NEXT_PAGE_FAILED),
  });
  // Back online, a screen showing the copy, or nothing, asks the server again.
  useOnReconnect(networkState, () => {
    if (elevators.copiedAt !== null || elevators.status === "error") void elevators.refresh();
  });
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<ElevatorListItem | null>(null);
  const items = elevators.items;
  const table = useRef<HTMLTableElement>(null);
  const more = useLoadMoreFocus(table, elevators.fetchingNext);

  const inView = useMemo(() => filterElevators(items, search), [items, search]);
  const summary = useMemo(() => summarize(inView), [inView]);

  const openOnKey = (item: ElevatorListItem) => (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    setSelected(item);
  };

  return (
    <>
      {elevators.copiedAt !== null && <LocalCopyNote takenAt={elevators.copiedAt} />}
      <section className="summary-grid">
        <SummaryCard label="台账电梯" value={numberFormat.format(REGISTRY_TOTAL)} />
        <SummaryCard label="在用设备(当前页)" value={numberFormat.format(summary.inUse)} />
        <SummaryCard label="电话关联数" value={numberFormat.format(summary.contacts)} />
        <SummaryCard label="到期/逾期关注" value={numberFormat.format(summary.dueOrOverdue)} />
      </section>

      <div className="toolbar">
        <Input
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder="搜索设备号 / 注册代码 / 使用单位…"
          aria-label="搜索电梯"
          className="toolbar-search"
        />
      </div>

      <div className="table-wrap">
        <table className="table" aria-label="电梯台账" ref={table}>
          <thead>
            <tr>
              {COLUMNS.map((heading) => (
                <ColumnHeader key={heading} label={heading} />
              ))}
            </tr>
          </thead>
          <tbody>
            {elevators.status !== "pending" && inView.length === 0 && (
              <EmptyRow
                loaded={items.length > 0}
                failed={elevators.status === "error"}
                onRetry={() => void elevators.refresh()}
              />
            )}
            {inView.map((item) => (
              <tr
                key={item.elevatorId}
                tabIndex={0}
                onClick={() => setSelected(item)}
                onKeyDown={openOnKey(item)}
                aria-label={`${textOr(item.useUnit)} ${textOr(item.deviceNo)}`}
              >
                <td className="registry-unit-cell">
                  <div className="cell-primary">{textOr(item.useUnit)}</div>
                  <div className="cell-secondary">{item.installAddress}</div>
                </td>
                <td>
                  <div className="mono">{textOr(item.deviceNo)}</div>
                  <div className="cell-secondary mono">{item.regNo}</div>
                </td>
                <td>
                  <div>{textOr(item.devName)}</div>
                  <div className="cell-secondary">{item.devCategoryName}</div>
                </td>
                <td className="cell-nowrap">
                  <div className="tnum">{dateText(item.installYearMonth)}</div>
                  <div className="cell-secondary tnum">
                    下次检验 {dateText(item.verifyDateNext)}
                  </div>
                </td>
                <td className="registry-maintenance-cell">
                  <div>{textOr(item.maintenanceCompany)}</div>
                  <div className="cell-secondary">{item.manufacturerName}</div>
                </td>
                <td>
                  <div className="spec-grid">
                    <span>载重 {withUnit(item.loadValueKg, "kg")}</span>
                    <span>速度 {withUnit(item.ratedSpeedMps, "m/s")}</span>
                    <span>楼层 {withUnit(item.floorNum, "层")}</span>
                    <span>提升 {withUnit(item.dragHeightM, "m")}</span>
                  </div>
                </td>
                <td>
                  <Badge variant={isInUse(item.devStateName) ? "success" : "muted"}>
                    {textOr(item.devStateName, "未知")}
                  </Badge>
                </td>
                <td className="tnum cell-secondary">{item.contactsCount} 个</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>

      {elevators.next !== null && (
        <div className="load-more">
          <Button
            ref={more.button}
            variant="outline"
            disabled={elevators.fetchingNext}
            onClick={() => {
              more.pressed();
              void elevators.fetchNext();
            }}
          >
            {elevators.fetchingNext ? "加载中…" : "加载更多（keyset 游标）"}
          </Button>
        </div>
      )}

      <ElevatorDetailDialog item={selected} onClose={() => setSelected(null)} />
    </>
  );
}

function EmptyRow({
  loaded,
  failed,
  onRetry,
}: {
  loaded: boolean;
  failed: boolean;
  onRetry: () => void;
}) {
  if (loaded) return <TableMessage columns={COLUMNS.length}>{NO_MATCH_TEXT}</TableMessage>;
  if (failed) return <TableLoadFailed columns={COLUMNS.length} onRetry={onRetry} />;
  return <TableMessage columns={COLUMNS.length}>{NO_ITEMS_TEXT}</TableMessage>;
}

function SummaryCard({ label, value }: { label: string; value: string }) {
  return (
    <Card className="summary-card">
      <div>
        <div className="cell-secondary">{label}</div>
        <div className="tnum summary-value">{value}</div>
      </div>
    </Card>
  );
}
