/** Placeholder texts the registries use for "no value"; compared exactly. */
export const EMPTY_MARKERS: readonly string[] = [
  "",
  "-",
  "--",
  "/",
  "null",
  "NULL",
  "无",
  "未知",
  "1900-01-01",
  "1900-01",
];

export const GOVERNOR_UNIT_FEE = 300;
export const WEIGHT_UNIT_FEE = 500;

// Made at first use: a number formatter brings ICU's formatting data into
// the web process (about 1.5 MiB), which a first screen without amounts,
// such as the login form, never needs.
let moneyFormat: Intl.NumberFormat | null = null;

/** "¥" and the amount with grouped thousands and two decimals; "-" when there is none. */
export function formatMoney(amount?: number | null): string {
  if (amount === undefined || amount === null || Number.isNaN(amount)) return "-";
  moneyFormat ??= new Intl.NumberFormat("zh-CN", {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
    roundingMode: "halfExpand",
    signDisplay: "negative",
  });
  return `¥${moneyFormat.format(amount)}`;
}

/** The empty text for absent values and placeholders, else the text unchanged. */
export function normalizeEmpty(text?: string | null): string {
  if (text === undefined || text === null) return "";
  return EMPTY_MARKERS.includes(text) ? "" : text;
}

export function preDiscountAmount(fee: number, governors: number, weights: number): number {
  return fee + GOVERNOR_UNIT_FEE * governors + WEIGHT_UNIT_FEE * weights;
}

const PHONE_SEPARATORS = /[/／、,，;；\n]+/;

/** Single phone numbers out of a text as entered; a plain space does not separate. */
export function splitPhones(text: string): string[] {
  return text
    .split(PHONE_SEPARATORS)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}
