/** Paging information of a list reply. */
export interface PageMeta {
  /** Opaque keyset cursor for the next page; null or missing on the last page. */
  nextCursor?: string | null;
}

/** One business commission of the ledger (业务汇总台账). */
export interface LedgerRow {
  id: string;
  /** Assigned by the server; null for a row the server has not seen yet. */
  bizNo: string | null;
  company: string;
  /** Year-month-day, e.g. "2026-10-01". */
  entrustedAt: string;
  /** Year-month, e.g. "2026-10". */
  inspectionMonths: string[];
  elevators: number;
  governorE: number;
  weightF: number;
  inspectionFee: number;
  totalAmount: number;
  /** When null, screens derive it with `preDiscountAmount`. */
  originalAmount: number | null;
  owner: string;
  contactPhone: string;
  maintenanceCompany: string;
  maintenancePerson: string;
  maintenancePhone: string;
  /** `maintenancePhone` split into single numbers; written together with it. */
  maintenancePhones: string[];
  businessOwner: string;
  inspectionAgency: string | null;
  deviceAddress: string | null;
  cloudPlatformAccount: string | null;
  /** Delivered masked by the server; never shown or edited, only carried back. */
  cloudPlatformPassword: string | null;
  useUnitLinked: boolean;
  useUnitAccountId: string | null;
  /** Carried through unchanged; no screen reads it. */
  channelReturn: unknown;
  note: string | null;
  /** The server's row version: the base version of every local edit. */
  version: string;
  /** ISO 8601 with milliseconds and "Z". */
  updatedAt: string;
}

/** The only fields the UI edits, in the order the edit panel shows them. */
export const EDITABLE_LEDGER_FIELDS = [
  "owner",
  "contactPhone",
  "maintenanceCompany",
  "maintenancePerson",
  "maintenancePhone",
  "businessOwner",
  "inspectionAgency",
  "note",
] as const satisfies readonly (keyof LedgerRow)[];

export type EditableLedgerField = (typeof EDITABLE_LEDGER_FIELDS)[number];

/** How the edit panel and the conflict dialog name each editable field. */
export const EDITABLE_FIELD_LABELS: Record<EditableLedgerField, string> = {
  owner: "甲方联系人",
  contactPhone: "联系电话",
  maintenanceCompany: "维保单位",
  maintenancePerson: "维保人员",
  maintenancePhone: "维保电话（同时写入电话数组）",
  businessOwner: "业务员",
  inspectionAgency: "检测机构",
  note: "备注",
};

export interface LedgerRowsReply {
  rows: LedgerRow[];
  meta: PageMeta;
}

export interface LedgerDevicesReply {
  /** Passed on unexamined. */
  devices: Record<string, unknown>[];
}

/**
 * The rows an upsert saved, each with the version the server gave it. A
 * server may leave the rows or their versions out; the sync code checks.
 */
export interface UpsertRowsReply {
  rows?: Partial<LedgerRow>[];
}

/** The row a field save wrote, with its new version, as far as the server names it. */
export type FieldSaveReply = Partial<LedgerRow>;
