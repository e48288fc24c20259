import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { apiClient } from "../../core/api";
import type { CompaniesReply, DetectionCompany, PersonnelRecord } from "../../core/records";
import { Badge, Input, useToast } from "../../kit";
import { PersonnelDialog, type AgencyPersonnel } from "./PersonnelDialog";
import { agenciesInView, dataStatusBadge, formatCount, formatMatchRate } from "./agencyView";

const AGENCIES_FAILED = "检测机构加载失败（阶段2 接 Velmo）";
const PERSONNEL_FAILED = "检测人员加载失败";

function readCompanies(reply: CompaniesReply): DetectionCompany[] {
  if (!Array.isArray(reply?.companies)) throw new Error("检测机构响应缺少 companies");
  return reply.companies;
}

function readPersonnel(list: PersonnelRecord[]): PersonnelRecord[] {
  if (!Array.isArray(list)) throw new Error("检测人员响应缺少 personnel");
  return list;
}

export function AgencyList() {
  const toast = useToast();
  const [companies, setCompanies] = useState<DetectionCompany[]>([]);
  const [search, setSearch] = useState("");
  const [personnel, setPersonnel] = useState<AgencyPersonnel | null>(null);
  // Only the answer to the latest click may open the dialog: an earlier,
  // slower answer would otherwise show an agency the agent has moved past.
  const latestClick = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    apiClient
      .listDetectionCompanies({ sortBy: "devices" })
      .then(readCompanies)
      .then(
        (list) => {
          if (live) setCompanies(list);
        },
        () => {
          if (live) toast.error(AGENCIES_FAILED);
        },
      );
    return () => {
      live = false;
    };
  }, [toast]);

  const openPersonnel = (company: DetectionCompany) => {
    const click = ++latestClick.current;
    const current = () => mounted.current && click === latestClick.current;
    apiClient
      .listCompanyPersonnel(company.scopeId)
      .then(readPersonnel)
      .then(
        (list) => {
          if (current()) setPersonnel({ company, personnel: list });
        },
        () => {
          if (current()) toast.error(PERSONNEL_FAILED);
        },
      );
  };

  const openOnKey = (company: DetectionCompany) => (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    openPersonnel(company);
  };

  const inView = useMemo(() => agenciesInView(companies, search), [companies, search]);

  return (
    <>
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
        <table className="table">
          <thead>
            <tr>
              <th>机构名称</th>
              <th>城市</th>
              <th>设备量</th>
              <th>使用单位</th>
              <th>受检次数</th>
              <th>匹配率</th>
              <th>数据状态</th>
            </tr>
          </thead>
          <tbody>
            {inView.map((company) => {
              const status = dataStatusBadge(company.dataStatus);
              return (
                <tr
                  key={company.scopeId}
                  tabIndex={0}
                  onClick={() => openPersonnel(company)}
                  onKeyDown={openOnKey(company)}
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

      <PersonnelDialog value={personnel} onClose={() => setPersonnel(null)} />
    </>
  );
}
