export type PageKey = "ledger" | "elevators" | "inspection" | "settings";

export interface NavItem {
  key: PageKey;
  label: string;
  icon: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { key: "ledger", label: "业务汇总台账", icon: "▤" },
  { key: "elevators", label: "电梯台账", icon: "⬢" },
  { key: "inspection", label: "检测机构", icon: "✓" },
  { key: "settings", label: "设置", icon: "⚙" },
];

export const START_PAGE: PageKey = "ledger";

export function navLabel(key: PageKey): string {
  return NAV_ITEMS.find((item) => item.key === key)?.label ?? "";
}
