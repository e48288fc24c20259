import type { PageMeta } from "./ledger";

export interface ElevatorOrganization {
  accountId: string;
  accountRole: string;
  accountName: string;
  isCurrent: boolean;
}

export interface ElevatorContact {
  contactId: string;
  roleTags: string[];
  displayName: string | null;
  mobile: string;
}

export interface ElevatorMaintainPayload {
  maintainBeginDate?: string;
  maintainEndDate?: string;
  [key: string]: unknown;
}

/** One elevator of the provincial registry (电梯台账); also feeds the detail dialog. */
export interface ElevatorListItem {
  elevatorId: string | number;
  deviceNo: string;
  regNo: string;
  newRegNo?: string;
  useCertNo: string;
  installAddress: string;
  devName: string | null;
  devCategoryName: string;
  useUnit: string;
  maintenanceCompany: string;
  manufacturerName: string | null;
  /** Contains "在用" while the elevator is in use. */
  devStateName: string | null;
  contactsCount: number;
  /** May hold an empty marker (see `normalizeEmpty`). */
  installYearMonth: string;
  verifyDateNext: string;
  confineConfirmDate: string;
  maintenanceWorker: string | null;
  maintenancePhone: string | null;
  loadValueKg: number;
  ratedSpeedMps: number;
  floorNum: number;
  dragHeightM: number;
  annualInspectionFee: number;
  /** The registry's raw record; only its keys are listed. */
  specPayload: Record<string, unknown>;
  maintainPayload: ElevatorMaintainPayload;
  organizations: ElevatorOrganization[];
  contacts: ElevatorContact[];
}

export interface ElevatorsReply {
  items: ElevatorListItem[];
  meta: PageMeta;
}

export interface ElevatorReply {
  /** Passed on unexamined. */
  record: Record<string, unknown>;
}
