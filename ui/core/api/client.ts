import type {
  BaselineReply,
  CommitReply,
  CommitRequest,
  CompaniesReply,
  ElevatorReply,
  ElevatorsReply,
  FieldSaveReply,
  LedgerDevicesReply,
  LedgerRow,
  LedgerRowsReply,
  LoginReply,
  LoginRequest,
  PersonnelRecord,
  PersonnelReply,
  UpsertRowsReply,
} from "../records";
import { ApiConfig } from "./config";
import { segment, withQuery } from "./query";
import { SessionStore } from "./session";
import { ApiTransport } from "./transport";

export interface ListLedgerRowsOptions {
  cursor?: string;
  pageSize?: number;
}

export interface ListElevatorsOptions {
  q?: string;
  cityCode?: string;
  cursor?: string;
  pageSize?: number;
}

export interface ListDetectionCompaniesOptions {
  cityCode?: string;
  search?: string;
  sortBy?: string;
}

export const DEFAULT_ELEVATOR_PAGE_SIZE = 50;

/** The business operations of the company's server, one request each. */
export class ApiClient {
  constructor(readonly transport: ApiTransport) {}

  /** Stores the returned token with the (already trimmed) user name. */
  async login(username: string, password: string): Promise<void> {
    const body: LoginRequest = { username, password };
    const reply = await this.transport.request<LoginReply>("POST", "/api/auth/login", body);
    if (typeof reply?.token !== "string" || reply.token === "") {
      throw new Error("登录响应缺少令牌");
    }
    SessionStore.set(reply.token, username);
  }

  listLedgerRows(options: ListLedgerRowsOptions = {}): Promise<LedgerRowsReply> {
    const params: [string, string][] = [];
    if (options.cursor) params.push(["cursor", options.cursor]);
    if (options.pageSize) params.push(["pageSize", String(options.pageSize)]);
    return this.transport.request("GET", withQuery("/api/ledger/rows", params, true));
  }

  upsertLedgerRows(rows: LedgerRow[]): Promise<UpsertRowsReply> {
    return this.transport.request("POST", "/api/ledger/rows", { rows });
  }

  updateLedgerRowField(id: string, field: string, value: unknown): Promise<FieldSaveReply> {
    return this.transport.request("PATCH", `/api/ledger/rows/${segment(id)}/field`, {
      field,
      value,
    });
  }

  async listLedgerDevices(id: string, months: string[]): Promise<LedgerDevicesReply["devices"]> {
    // The months travel as one value, so their commas are encoded too.
    const path = `/api/ledger/rows/${segment(id)}/devices?months=${encodeURIComponent(months.join(","))}`;
    const reply = await this.transport.request<LedgerDevicesReply>("GET", path);
    return reply.devices;
  }

  listElevators(options: ListElevatorsOptions = {}): Promise<ElevatorsReply> {
    const params: [string, string][] = [];
    if (options.q) params.push(["q", options.q]);
    if (options.cityCode) params.push(["cityCode", options.cityCode]);
    if (options.cursor) params.push(["cursor", options.cursor]);
    params.push(["pageSize", String(options.pageSize ?? DEFAULT_ELEVATOR_PAGE_SIZE)]);
    return this.transport.request("GET", withQuery("/api/assets/elevators", params));
  }

  async getElevator(id: string): Promise<ElevatorReply["record"]> {
    const reply = await this.transport.request<ElevatorReply>(
      "GET",
      `/api/assets/elevators/${segment(id)}`,
    );
    return reply.record;
  }

  listDetectionCompanies(options: ListDetectionCompaniesOptions = {}): Promise<CompaniesReply> {
    const params: [string, string][] = [["cityCode", options.cityCode ?? "all"]];
    if (options.search) params.push(["search", options.search]);
    params.push(["sortBy", options.sortBy ?? "devices"]);
    return this.transport.request("GET", withQuery("/api/detection/companies", params));
  }

  async listCompanyPersonnel(scopeId: string): Promise<PersonnelRecord[]> {
    const reply = await this.transport.request<PersonnelReply>(
      "GET",
      `/api/detection/companies/${segment(scopeId)}/personnel`,
    );
    return reply.personnel;
  }

  syncBaseline(): Promise<BaselineReply> {
    return this.transport.request("GET", "/api/sync/baseline");
  }

  /** `idempotencyKey`: the server answers a repeat of the key from memory instead of applying it again. */
  syncCommit(request: CommitRequest, idempotencyKey?: string): Promise<CommitReply> {
    return this.transport.request(
      "POST",
      "/api/sync/commit",
      request,
      idempotencyKey ? { "Idempotency-Key": idempotencyKey } : {},
    );
  }
}

/** The one client of the page, for its whole life. */
export const apiClient = new ApiClient(new ApiTransport({ baseUrl: ApiConfig.baseUrl }));
