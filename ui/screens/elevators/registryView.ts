import type { ElevatorListItem } from "../../core/records";
import { normalizeEmpty } from "../../kit";

/** Every request of the registry asks for this many elevators. */
export const ELEVATOR_PAGE_SIZE = 2;

/** The size of the provincial register, shown whatever has been loaded. */
export const REGISTRY_TOTAL = 1297261;

/** A next-inspection date that sorts before this month is due or overdue. */
export const OVERDUE_BEFORE_MONTH = "2026-10";

const SEARCHED_FIELDS = [
  "deviceNo",
  "regNo",
  "newRegNo",
  "useCertNo",
  "installAddress",
  "devName",
  "useUnit",
  "maintenanceCompany",
] as const satisfies readonly (keyof ElevatorListItem)[];

/** The loaded elevators that match the search text, in load order. */
export function filterElevators(
  items: readonly ElevatorListItem[],
  search: string,
): ElevatorListItem[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...items];
  return items.filter((item) =>
    SEARCHED_FIELDS.some((field) => {
      const value = item[field];
      return (
        value !== undefined &&
        value !== null &&
        value !== "" &&
        String(value).toLowerCase().includes(needle)
      );
    }),
  );
}

export function isInUse(state: string | null | undefined): boolean {
  return typeof state === "string" && state.includes("在用");
}

/**
 * Compares the raw text, as the registry sends it: placeholders such as "-"
 * or "1900-01-01" sort before any real month and so count as well.
 */
export function isDueOrOverdue(verifyDateNext: string | null | undefined): boolean {
  return (
    typeof verifyDateNext === "string" &&
    verifyDateNext !== "" &&
    verifyDateNext < OVERDUE_BEFORE_MONTH
  );
}

export interface RegistrySummary {
  inUse: number;
  contacts: number;
  dueOrOverdue: number;
}

export function summarize(items: readonly ElevatorListItem[]): RegistrySummary {
  let inUse = 0;
  let contacts = 0;
  let dueOrOverdue = 0;
  for (const item of items) {
    if (isInUse(item.devStateName)) inUse += 1;
    if (Number.isFinite(item.contactsCount)) contacts += item.contactsCount;
    if (isDueOrOverdue(item.verifyDateNext)) dueOrOverdue += 1;
  }
  return { inUse, contacts, dueOrOverdue };
}

/** The text itself, or the fallback when it is absent or empty. */
export function textOr(value: string | null | undefined, fallback = "-"): string {
  return value === undefined || value === null || value === "" ? fallback : value;
}

/** A rating with its unit; a rating of 0 means the registry does not know it. */
export function withUnit(value: number | null | undefined, unit: string): string {
  if (value === undefined || value === null || value === 0 || Number.isNaN(value)) return "-";
  return `${value}${unit}`;
}

/** A date cell's text: placeholders become "-". */
export function dateText(value: string | null | undefined): string {
  return normalizeEmpty(value) || "-";
}

/** The key names of the registry's raw specification record. */
export function specKeys(payload: unknown): string {
  if (payload === null || typeof payload !== "object") return "-";
  const keys = Object.keys(payload);
  return keys.length === 0 ? "-" : keys.join(", ");
}
