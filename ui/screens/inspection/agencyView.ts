import type { DataStatus, DetectionCompany } from "../../core/records";
import type { BadgeVariant } from "../../kit";

export const DATA_STATUS_LABELS: Readonly<Record<DataStatus, string>> = {
  snapshot_complete: "快照完整",
  snapshot_partial: "部分快照",
  catalog_only: "仅目录",
};

const DATA_STATUS_VARIANTS: Readonly<Record<DataStatus, BadgeVariant>> = {
  snapshot_complete: "success",
  snapshot_partial: "warning",
  catalog_only: "muted",
};

/** Label and badge of a data status; a value the screen does not know gets neither text nor colour. */
export function dataStatusBadge(status: string): { label: string; variant: BadgeVariant } {
  if (!Object.hasOwn(DATA_STATUS_LABELS, status)) return { label: "", variant: "muted" };
  const known = status as DataStatus;
  return { label: DATA_STATUS_LABELS[known], variant: DATA_STATUS_VARIANTS[known] };
}

/**
 * The agencies matching the search, largest device count first. The sort is
 * stable, so agencies with equal counts keep the server's order.
 */
export function agenciesInView(
  companies: readonly DetectionCompany[],
  search: string,
): DetectionCompany[] {
  const needle = search.trim().toLowerCase();
  const kept =
    needle === ""
      ? [...companies]
      : companies.filter((company) =>
          [company.fullName, company.uscc, company.comId, company.cityName].some((value) =>
            String(value ?? "")
              .toLowerCase()
              .includes(needle),
          ),
        );
  return kept.sort((a, b) => deviceCount(b) - deviceCount(a));
}

// A missing count would make the comparison NaN and the order arbitrary.
function deviceCount(company: DetectionCompany): number {
  return Number.isFinite(company.deviceCount) ? company.deviceCount : 0;
}

const countFormat = new Intl.NumberFormat("zh-CN");

export function formatCount(value: number): string {
  return countFormat.format(value);
}

/** A share between 0 and 1 as a whole percentage. */
export function formatMatchRate(rate: number): string {
  return Number.isFinite(rate) ? `${Math.round(rate * 100)}%` : "-";
}
