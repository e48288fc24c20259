import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  apiFailureKind,
  failureOf,
  ApiClient,
  ApiTransport,
  SessionStore,
  UNAUTHORIZED_EVENT,
  UnauthorizedError,
  resolveFetch,
  type FetchInitLike,
  type FetchLike,
  type ApiFailure,
  type ApiFailureKind,
  type FetchResponseLike,
} from "../core/api";
import { describeError } from "../core/api/describeError";

interface Call {
  url: string;
  init: FetchInitLike;
}

function reply(status: number, body: unknown, statusText = "OK"): FetchResponseLike {
  return {
    status,
    statusText,
    ok: status >= 200 && status < 300,
    json: async () => (typeof body === "string" ? JSON.parse(body) : body),
  };
}

/** A fetch fake that answers every call with `answer` and records the calls. */
function fakeFetch(answer: () => FetchResponseLike | Promise<FetchResponseLike>) {
  const calls: Call[] = [];
  const impl: FetchLike = async (url, init) => {
    calls.push({ url, init });
    return answer();
  };
  return { impl, calls };
}

const BASE = "https://api.test:30333";

function client(
  answer: () => FetchResponseLike | Promise<FetchResponseLike> = () =>
    reply(200, { ok: true, data: {} }),
) {
  const fake = fakeFetch(answer);
  return { api: new ApiClient(new ApiTransport({ baseUrl: BASE, fetchImpl: fake.impl })), ...fake };
}

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("ApiTransport construction", () => {
  it.each([
    ["https://x.test", "https://x.test/api/sync/baseline"],
    ["https://x.test/", "https://x.test/api/sync/baseline"],
    ["https://x.test//", "https://x.test//api/sync/baseline"],
  ])("base %s requests %s", async (baseUrl, expected) => {
    const fake = fakeFetch(() => reply(200, { ok: true, data: { rows: [] } }));
    await new ApiTransport({ baseUrl, fetchImpl: fake.impl }).request("GET", "/api/sync/baseline");
    expect(fake.calls[0].url).toBe(expected);
  });
});

describe("headers", () => {
  it("sends JSON content type always and the bearer token when one is stored", async () => {
    SessionStore.set("tok-1", "alice");
    const { api, calls } = client(() => reply(200, { ok: true, data: { rows: [] } }));
    await api.syncBaseline();
    expect(calls[0].init).toEqual({
      method: "GET",
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok-1" },
    });
  });

  it("never sends Authorization on login, even with a stored token", async () => {
    SessionStore.set("old", "bob");
    const { api, calls } = client(() => reply(200, { ok: true, data: { token: "new" } }));
    await api.login("alice", " pw ");
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json" });
    expect(calls[0].init.body).toBe(JSON.stringify({ username: "alice", password: " pw " }));
    expect(SessionStore.get()).toBe("new");
    expect(SessionStore.username()).toBe("alice");
  });

  it("sends no Authorization with an empty stored token", async () => {
    SessionStore.set("", "alice");
    const { api, calls } = client(() => reply(200, { ok: true, data: { rows: [] } }));
    await api.syncBaseline();
    expect(calls[0].init.headers).not.toHaveProperty("Authorization");
  });
});

describe("operations", () => {
  type Op = (api: ApiClient) => Promise<unknown>;
  it.each<[string, Op, string, string, unknown]>([
    ["ledger rows, no options", (a) => a.listLedgerRows(), "GET", "/api/ledger/rows", undefined],
    [
      "ledger rows, empty cursor and zero page size",
      (a) => a.listLedgerRows({ cursor: "", pageSize: 0 }),
      "GET",
      "/api/ledger/rows",
      undefined,
    ],
    [
      "ledger rows, cursor and page size",
      (a) => a.listLedgerRows({ cursor: "c 1&x", pageSize: 2 }),
      "GET",
      "/api/ledger/rows?cursor=c+1%26x&pageSize=2",
      undefined,
    ],
    ["upsert rows", (a) => a.upsertLedgerRows([]), "POST", "/api/ledger/rows", { rows: [] }],
    [
      "update one field",
      (a) => a.updateLedgerRowField("01J/1", "note", "备注"),
      "PATCH",
      "/api/ledger/rows/01J%2F1/field",
      { field: "note", value: "备注" },
    ],
    [
      "ledger devices",
      (a) => a.listLedgerDevices("R1", ["2026-10", "2026-11"]),
      "GET",
      "/api/ledger/rows/R1/devices?months=2026-10%2C2026-11",
      undefined,
    ],
    [
      "elevators, defaults",
      (a) => a.listElevators({}),
      "GET",
      "/api/assets/elevators?pageSize=50",
      undefined,
    ],
    [
      "elevators, all options",
      (a) => a.listElevators({ q: "南 山", cityCode: "4403", cursor: "k", pageSize: 2 }),
      "GET",
      "/api/assets/elevators?q=%E5%8D%97+%E5%B1%B1&cityCode=4403&cursor=k&pageSize=2",
      undefined,
    ],
    [
      "elevators, explicit zero page size",
      (a) => a.listElevators({ q: "", pageSize: 0 }),
      "GET",
      "/api/assets/elevators?pageSize=0",
      undefined,
    ],
    ["one elevator", (a) => a.getElevator("E 9"), "GET", "/api/assets/elevators/E%209", undefined],
    [
      "companies, defaults",
      (a) => a.listDetectionCompanies({}),
      "GET",
      "/api/detection/companies?cityCode=all&sortBy=devices",
      undefined,
    ],
    [
      "companies, explicit empty city and a search",
      (a) => a.listDetectionCompanies({ cityCode: "", search: "检测", sortBy: "name" }),
      "GET",
      "/api/detection/companies?cityCode=&search=%E6%A3%80%E6%B5%8B&sortBy=name",
      undefined,
    ],
    [
      "personnel",
      (a) => a.listCompanyPersonnel("S1"),
      "GET",
      "/api/detection/companies/S1/personnel",
      undefined,
    ],
    ["baseline", (a) => a.syncBaseline(), "GET", "/api/sync/baseline", undefined],
    [
      "commit",
      (a) => a.syncCommit({ ops: [{ seq: 101, op: "delete", id: "R1" }] }),
      "POST",
      "/api/sync/commit",
      { ops: [{ seq: 101, op: "delete", id: "R1" }] },
    ],
  ])("%s", async (_name, op, method, path, body) => {
    const { api, calls } = client(() =>
      reply(200, { ok: true, data: { devices: [], record: {}, personnel: [] } }),
    );
    await op(api);
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(BASE + path);
    expect(calls[0].init.method).toBe(method);
    expect(calls[0].init.body).toBe(body === undefined ? undefined : JSON.stringify(body));
    expect("body" in calls[0].init).toBe(body !== undefined);
  });

  it("unwraps the members the callers use", async () => {
    const data = { devices: [1], record: { a: 1 }, personnel: [{ personId: "p" }], rows: [] };
    const { api } = client(() => reply(200, { ok: true, data }));
    expect(await api.listLedgerDevices("R", [])).toEqual([1]);
    expect(await api.getElevator("E")).toEqual({ a: 1 });
    expect(await api.listCompanyPersonnel("S")).toEqual([{ personId: "p" }]);
    expect(await api.listLedgerRows()).toEqual(data);
  });

  it("rejects a login reply without a token and stores nothing", async () => {
    const { api } = client(() => reply(200, { ok: true, data: {} }));
    await expect(api.login("alice", "pw")).rejects.toThrow("登录响应缺少令牌");
    expect(SessionStore.get()).toBeNull();
  });
});

describe("failures", () => {
  it.each<[string, () => FetchResponseLike, string, string, ApiFailureKind]>([
    [
      "envelope with error",
      () => reply(200, { ok: false, error: "行已删除" }),
      "Error",
      "行已删除",
      "refused",
    ],
    [
      "envelope without error",
      () => reply(200, { ok: false }),
      "Error",
      "服务端返回错误",
      "refused",
    ],
    [
      "envelope with null error",
      () => reply(200, { ok: false, error: null }),
      "Error",
      "服务端返回错误",
      "refused",
    ],
    [
      "non-2xx status",
      () => reply(503, "", "Service Unavailable"),
      "Error",
      "HTTP 503 Service Unavailable",
      "http",
    ],
    ["empty body", () => reply(200, ""), "SyntaxError", "", "network"],
    [
      "body that is not an envelope",
      () => reply(200, "null"),
      "Error",
      "服务端返回错误",
      "refused",
    ],
  ])("%s rejects and logs one diagnostic", async (_name, answer, errName, message, kind) => {
    const { api } = client(answer);
    const failure = await api.syncBaseline().catch((err: unknown) => err);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).name).toBe(errName);
    if (message) expect((failure as Error).message).toBe(message);
    expect(apiFailureKind(failure)).toBe(kind);
    expect(consoleError).toHaveBeenCalledTimes(1);
    const [tag, record] = consoleError.mock.calls[0];
    expect(tag).toBe("[transport] 请求失败");
    expect(record).toMatchObject({
      method: "GET",
      url: `${BASE}/api/sync/baseline`,
      errName,
      errMsg: (failure as Error).message,
      env: "browser",
    });
  });

  // Each failure has one class, and only a lost reply may have been carried out.
  it.each<[string, () => FetchResponseLike | never, Omit<ApiFailure, "serverError">]>([
    [
      "a refusal in a 200 envelope",
      () => reply(200, { ok: false, error: "字段「note」过长（不超过 4000 字节）" }),
      { kind: "refused", reason: "字段「note」过长（不超过 4000 字节）", reached: "no" },
    ],
    ...[400, 403, 409, 413, 422].map(
      (status) =>
        [
          `HTTP ${status} with its reason`,
          () => reply(status, { ok: false, error: "不允许" }, "Refused"),
          { kind: "refused", reason: "不允许", reached: "no" },
        ] as [string, () => FetchResponseLike, Omit<ApiFailure, "serverError">],
    ),
    [
      "HTTP 400 without a body",
      () => reply(400, "", "Bad Request"),
      { kind: "refused", reason: "HTTP 400", reached: "no" },
    ],
    [
      "HTTP 404: the row is gone",
      () => reply(404, { ok: false, error: "台账行不存在" }, "Not Found"),
      { kind: "gone", reason: "台账行不存在", reached: "no" },
    ],
    ...[429, 500, 502, 503, 504].map(
      (status) =>
        [
          `HTTP ${status}`,
          () => reply(status, "", "Busy"),
          { kind: "unreachable", reason: "服务器暂不可达", reached: "no" },
        ] as [string, () => FetchResponseLike, Omit<ApiFailure, "serverError">],
    ),
    [
      "a connection that could not be made",
      () => {
        throw new TypeError("error sending request for url (x): Couldn't connect to server");
      },
      { kind: "unreachable", reason: "服务器暂不可达", reached: "no" },
    ],
    [
      "a name that could not be resolved",
      () => {
        throw new TypeError("error sending request for url (x): Could not resolve host: api");
      },
      { kind: "unreachable", reason: "服务器暂不可达", reached: "no" },
    ],
    [
      "a reply lost after the request left",
      () => {
        throw new TypeError("Failed to fetch");
      },
      { kind: "unreachable", reason: "服务器暂不可达", reached: "maybe" },
    ],
    [
      "a timeout",
      () => {
        throw new TypeError("error sending request for url (x): Timeout was reached");
      },
      { kind: "unreachable", reason: "服务器暂不可达", reached: "maybe" },
    ],
    [
      "HTTP 401",
      () => reply(401, "", "Unauthorized"),
      { kind: "unauthorized", reason: "未登录或会话过期（401）", reached: "no" },
    ],
  ])("%s is classified once", async (_name, answer, failure) => {
    const { api } = client(answer);
    const err = await api.syncCommit({ ops: [] }).catch((e: unknown) => e);
    expect(failureOf(err)).toMatchObject(failure);
  });

  it("rethrows the very error a throwing fetch raised", async () => {
    const boom = new TypeError("Failed to fetch");
    const { api } = client(() => {
      throw boom;
    });
    await expect(api.syncBaseline()).rejects.toBe(boom);
    expect(apiFailureKind(boom)).toBe("network");
  });

  it.each([
    ["login", (a: ApiClient) => a.login("a", "b")],
    ["ledger rows", (a: ApiClient) => a.listLedgerRows()],
    ["sync commit", (a: ApiClient) => a.syncCommit({ ops: [] })],
  ])("a 401 on %s ends the session and raises the event", async (_name, op) => {
    SessionStore.set("tok", "alice");
    const onUnauthorized = vi.fn();
    window.addEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    const { api } = client(() => reply(401, "", "Unauthorized"));
    const failure = await op(api).catch((err: unknown) => err);
    window.removeEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    expect(failure).toBeInstanceOf(UnauthorizedError);
    expect(apiFailureKind(failure)).toBe("unauthorized");
    expect((failure as Error).name).toBe("UnauthorizedError");
    expect((failure as Error).message).toBe("未登录或会话过期（401）");
    expect(SessionStore.get()).toBeNull();
    expect(SessionStore.username()).toBeNull();
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("a 401 still raises the event when the storage refuses the removal", async () => {
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const onUnauthorized = vi.fn();
    window.addEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    const { api } = client(() => reply(401, "", "Unauthorized"));
    await expect(api.syncBaseline()).rejects.toBeInstanceOf(UnauthorizedError);
    window.removeEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });
});

describe("diagnostics inside the shell", () => {
  beforeEach(() => {
    window.__VQR_SHELL__ = { invoke: async () => null };
  });

  it("name the injected fetch and carry the hint", async () => {
    const { api } = client(() => reply(500, "", "Internal Server Error"));
    await expect(api.syncBaseline()).rejects.toThrow("HTTP 500 Internal Server Error");
    const record = consoleError.mock.calls[0][1] as Record<string, unknown>;
    expect(Object.keys(record)).toEqual([
      "ts",
      "method",
      "url",
      "errName",
      "errMsg",
      "env",
      "fetchImpl",
      "cspHint",
    ]);
    expect(record.env).toBe("quillon");
    expect(record.fetchImpl).toBe("injected");
    expect(record.cspHint).toMatch(/30333/);
    expect(record.ts).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("without an injected fetch go through the shell's HTTP bridge and say resolve-fetch", async () => {
    const pageFetch = vi.fn(async () => reply(200, {}));
    vi.stubGlobal("fetch", pageFetch);
    const invoke = vi.fn(async (_command: string, _args?: Record<string, unknown>) => {
      throw new TypeError("Load failed");
    });
    window.__VQR_SHELL__ = { invoke };
    try {
      const transport = new ApiTransport({ baseUrl: BASE });
      await expect(transport.request("GET", "/api/sync/baseline")).rejects.toThrow("Load failed");
      expect(invoke.mock.calls[0][0]).toBe("plugin:http|fetch");
      expect(pageFetch).not.toHaveBeenCalled();
      expect(consoleError.mock.calls[0][1]).toMatchObject({
        env: "quillon",
        fetchImpl: "resolve-fetch",
        errName: "TypeError",
        errMsg: "Load failed",
      });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("resolveFetch", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("outside the shell calls the page's fetch on the global object", async () => {
    const pageFetch = vi.fn(async () => reply(200, {}));
    vi.stubGlobal("fetch", pageFetch);
    const impl = await resolveFetch();
    await impl("u", { method: "GET", headers: {} });
    expect(pageFetch).toHaveBeenCalledWith("u", { method: "GET", headers: {} });
  });
});

describe("describeError", () => {
  class Custom {
    toString() {
      return "custom!";
    }
  }
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each<[string, unknown, string, string]>([
    ["an Error", new RangeError("bad"), "RangeError", "bad"],
    [
      "an Error with a cause",
      new Error("outer", { cause: "inner" }),
      "Error",
      "outer (cause=inner)",
    ],
    ["a string", "oops", "string", "oops"],
    ["a number", 42, "number", "42"],
    ["null", null, "null", "null"],
    ["a plain object", { code: 7 }, "Object", 'raw={"code":7}'],
    ["an object with only a message", { message: "m" }, "Object", "m"],
    ["a class instance", new Custom(), "Custom", "raw={}"],
    ["a cyclic object", cyclic, "Object", "[object Object]"],
    ["an object without prototype", Object.create(null), "Object", "raw={}"],
  ])("%s", (_name, value, errName, errMsg) => {
    expect(describeError(value)).toEqual({ errName, errMsg });
  });
});

describe("bodies inside the shell", () => {
  /**
   * The host's side of the HTTP bridge as it behaves: a body handle stays open,
   * with its transfer, until the page has read the body to its end or cancelled it.
   */
  function bridgeHost(status: number, body: string, inline = false) {
    const open = new Set<number>();
    const commands: string[] = [];
    let last = 0;
    const pieces = new Map<number, string[]>();
    const b64 = (text: string, flag: number) =>
      btoa(String.fromCharCode(...new TextEncoder().encode(text), flag));
    const head = () => {
      if (inline) {
        const body64 = btoa(String.fromCharCode(...new TextEncoder().encode(body)));
        return { status, statusText: "S", url: "u", headers: [], rid: 0, body: body64 };
      }
      const bodyRid = ++last;
      open.add(bodyRid);
      pieces.set(bodyRid, body ? [b64(body, 0), b64("", 1)] : [b64("", 1)]);
      return { status, statusText: "S", url: "u", headers: [], rid: bodyRid };
    };
    const invoke = async (command: string, args: Record<string, unknown> = {}) => {
      const rid = args.rid as number;
      commands.push(command);
      switch (command) {
        case "plugin:http|fetch":
          if (inline) expect(args.inlineBody).toBe(true);
          // Sent at once, the fetch answers as fetch_send does.
          return args.send ? head() : ++last;
        case "plugin:http|fetch_send":
          return head();
        case "plugin:http|fetch_read_body": {
          if (!open.has(rid)) throw new Error(`body handle ${rid} not found`);
          const piece = pieces.get(rid)!.shift()!;
          if (pieces.get(rid)!.length === 0) open.delete(rid);
          return piece;
        }
        case "plugin:http|fetch_cancel_body":
          open.delete(rid);
          return null;
        default:
          return null;
      }
    };
    return { invoke, open, commands };
  }

  afterEach(() => {
    delete window.__VQR_SHELL__;
  });

  it.each([
    [503, '{"ok":false,"error":"down"}'],
    [401, '{"ok":false}'],
    [404, "not found"],
    [500, ""],
    [200, '{"ok":true,"data":{"rows":[]}}'],
    [200, '{"ok":false,"error":"refused"}'],
  ])("a %i reply leaves no body open in the host", async (status, body) => {
    const host = bridgeHost(status, body);
    window.__VQR_SHELL__ = { invoke: host.invoke };
    const transport = new ApiTransport({ baseUrl: BASE });
    for (let i = 0; i < 3; i += 1) {
      await transport.request("GET", "/api/sync/baseline").catch(() => undefined);
    }
    await vi.waitFor(() => expect([...host.open]).toEqual([]));
  });
  it.each([
    [
      200,
      '{"ok":true,"data":{"rows":[{"id":"R1","version":3}]}}',
      { rows: [{ id: "R1", version: 3 }] },
    ],
    [503, '{"ok":false,"error":"down"}', "HTTP 503 S"],
    [200, '{"ok":false,"error":"refused"}', "refused"],
  ])(
    "a small %i reply that came with its head takes one host command",
    async (status, body, outcome) => {
      const host = bridgeHost(status, body, true);
      window.__VQR_SHELL__ = { invoke: host.invoke };
      const transport = new ApiTransport({ baseUrl: BASE });
      const result = transport.request("GET", "/api/sync/baseline");
      if (typeof outcome === "string") await expect(result).rejects.toThrow(outcome);
      else await expect(result).resolves.toEqual(outcome);
      expect(host.commands).toEqual(["plugin:http|fetch"]);
    },
  );
  it("a request that may be aborted takes its handle first, so that an abort can cancel it", async () => {
    const host = bridgeHost(200, '{"ok":true,"data":1}', true);
    window.__VQR_SHELL__ = { invoke: host.invoke };
    const { shellFetch } = await import("../core/api/shellFetch");
    const reply = await shellFetch(`${BASE}/x`, { signal: new AbortController().signal });
    expect(await reply.text()).toBe('{"ok":true,"data":1}');
    expect(host.commands).toEqual(["plugin:http|fetch", "plugin:http|fetch_send"]);
  });
});
