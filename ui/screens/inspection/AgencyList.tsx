import { useMemo, useState, type KeyboardEvent } from "react";
import { apiClient } from "../../core/api";
import { keptList } from "../../core/copy";
import { networkState, useOnReconnect } from "../../core/net";
import { onePage, usePagedQuery } from "../../core/query";
import type { DetectionCompany, PersonnelRecord } from "../../core/records";
import {
  Badge,
  ColumnHeader,
  Input,
  LocalCopyNote,
  TableLoadFailed,
  TableMessage,
  useToast,
} from "../../kit";
import { PersonnelDialog, type AgencyPersonnel } from "./PersonnelDialog";
import { agenciesInView, dataStatusBadge, formatCount, formatMatchRate } from "./agencyView";

const AGENCIES_FAILED = "检测机构加载失败（阶段2 接 Velmo）";
const PERSONNEL_FAILED = "检测人员加载失败";
const COLUMNS = ["机构名称", "城市", "设备量", "使用单位", "受检次数", "匹配率", "数据状态"];
export const NO_MATCH_TEXT = "没有匹配的检测机构";
export const NO_AGENCIES_TEXT = "暂无检测机构数据";

async function fetchCompanies(): Promise<DetectionCompany[]> {
  const reply = await apiClient.listDetectionCompanies({ sortBy: "devices" });
  if (!Array.isArray(reply?.companies)) throw new Error("检测机构响应缺少 companies");
  return reply.companies;
}

async function fetchPersonnel(company: DetectionCompany): Promise<PersonnelRecord[]> {
  const list = await apiClient.listCompanyPersonnel(company.scopeId);
  if (!Array.isArray(list)) throw new Error("检测人员响应缺少 personnel");
  return list;
}

/** The agencies and each agency's personnel once opened are kept, and shown when the server cannot be reached. */
const fetchCompaniesOrCopy = keptList<DetectionCompany>(
  "agencies",
  (company) => company.scopeId,
).wrap(onePage(fetchCompanies));

function fetchPersonnelOrCopy(company: DetectionCompany) {
  return keptList<PersonnelRecord>(
    `personnel:${company.scopeId}`,
    (person) => person.personId,
  ).wrap(onePage(() => fetchPersonnel(company)));
}

/** One click on an agency: each click asks again, even for the same agency. */
interface AgencyClick {
  company: DetectionCompany;
}

export function AgencyList() {
  const toast = useToast();
  const agencies = usePagedQuery({
    fetchPage: fetchCompaniesOrCopy,
    onError: () => toast.error(AGENCIES_FAILED),
  });
  const [search, setSearch] = useState("");
  // Only the answer to the latest click may open the dialog: an earlier,
  // slower answer would otherwise show an agency the agent has moved past.
  const [picked, setPicked] = useState<AgencyClick | null>(null);
  const personnel = usePagedQuery({
    key: picked,
    fetchPage: picked ? fetchPersonnelOrCopy(picked.company) : onePage(async () => []),
    onError: () => toast.error(PERSONNEL_FAILED),
  });
  // Back online, what shows the copy, or nothing, asks the server again.
  useOnReconnect(networkState, () => {
    if (agencies.copiedAt !== null || agencies.status === "error") void agencies.refresh();
    if (picked && personnel.copiedAt !== null) void personnel.refresh();
  });
  const shown: AgencyPersonnel | null =
    picked && personnel.status === "success"
      ? { company: picked.company, personnel: personnel.items, copiedAt: personnel.copiedAt }
      : null;
  const openPersonnel = (company: DetectionCompany) => setPicked({ company });

  const openOnKey = (company: DetectionCompany) => (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    openPersonnel(company);
  };

  const companies = agencies.items;
  const inView = useMemo(() => agenciesInView(companies, search), [companies, search]);

  return (
    <>
      {agencies.copiedAt !== null && <LocalCopyNote takenAt={agencies.copiedAt} />}
      <div className="toolbar">
        <Input
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder="搜索机构名称 / 统一信用代码…"
          aria-label="搜索检测机构"
          className="toolbar-search"
        />
      </div>

      <div className="table-wrap">
        <table className="table" aria-label="检测机构">
          <thead>
            <tr>
              {COLUMNS.map((heading) => (
                <ColumnHeader key={heading} label={heading} />
              ))}
            </tr>
          </thead>
          <tbody>
            {agencies.status !== "pending" && inView.length === 0 && companies.length > 0 && (
              <TableMessage columns={COLUMNS.length}>{NO_MATCH_TEXT}</TableMessage>
            )}
            {agencies.status === "error" && companies.length === 0 && (
              <TableLoadFailed columns={COLUMNS.length} onRetry={() => void agencies.refresh()} />
            )}
            {agencies.status === "success" && companies.length === 0 && (
              <TableMessage columns={COLUMNS.length}>{NO_AGENCIES_TEXT}</TableMessage>
            )}
            {inView.map((company) => {
              const status = dataStatusBadge(company.dataStatus);
              return (
                <tr
                  key={company.scopeId}
                  tabIndex={0}
                  onClick={() => openPersonnel(company)}
                  onKeyDown={openOnKey(company)}
                  aria-label={company.fullName}
                >
                  <td className="agency-name-cell">
                    <div className="cell-primary">{company.fullName}</div>
                    <div className="cell-secondary mono">{company.uscc ?? company.comId}</div>
                  </td>
                  <td>{company.cityName}</td>
                  <td className="tnum">{formatCount(company.deviceCount)}</td>
                  <td className="tnum">{company.useUnitCount}</td>
                  <td className="tnum">{company.acceptedDeviceTimes}</td>
                  <td className="tnum">{formatMatchRate(company.matchRate)}</td>
                  <td>
                    <Badge variant={status.variant}>{status.label}</Badge>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>

      <PersonnelDialog value={shown} onClose={() => setPicked(null)} />
    </>
  );
}
