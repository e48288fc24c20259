export type DataStatus = "snapshot_complete" | "snapshot_partial" | "catalog_only";

/** One inspection agency (检测机构) with figures about its jurisdiction. */
export interface DetectionCompany {
  /** Also the path parameter of the agency's personnel list. */
  scopeId: string;
  fullName: string;
  uscc: string | null;
  /** Shown when `uscc` is missing. */
  comId: string;
  cityName: string;
  deviceCount: number;
  useUnitCount: number;
  acceptedDeviceTimes: number;
  /** A share between 0 and 1. */
  matchRate: number;
  dataStatus: DataStatus;
}

export interface CompaniesReply {
  companies: DetectionCompany[];
}

export interface PersonnelCertificate {
  projectCode: string;
  projectName: string;
  level: string;
  validTo: string;
}

/** One inspector of an agency. */
export interface PersonnelRecord {
  personId: string;
  name: string;
  registrationNo: string;
  category: string;
  practiceValidFrom: string;
  practiceValidTo: string;
  certificates: PersonnelCertificate[];
}

export interface PersonnelReply {
  personnel: PersonnelRecord[];
}
