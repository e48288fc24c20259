import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiTransport,
  HttpStatusError,
  SessionStore,
  RefusedError,
  UnauthorizedError,
  type FetchLike,
} from "../core/api";
import {
  isUnreachable,
  NetworkState,
  observeRequests,
  probeServer,
  watchFetch,
  type PlatformHints,
  type RequestObserver,
} from "../core/net";

/** The platform's indicator and events, under the test's control. */
function fakeHints(initially: boolean) {
  const target = new EventTarget();
  let online = initially;
  const hints: PlatformHints = {
    online: () => online,
    addEventListener: (type, listener) => target.addEventListener(type, listener),
    removeEventListener: (type, listener) => target.removeEventListener(type, listener),
  };
  return {
    hints,
    fire(type: "online" | "offline") {
      online = type === "online";
      target.dispatchEvent(new Event(type));
    },
  };
}

/** A server that is up or down; each probe asks it and is recorded with its time. */
function fakeServer() {
  const server = { up: false, probes: [] as number[] };
  const probe = vi.fn(async () => {
    server.probes.push(Date.now());
    return server.up;
  });
  return { server, probe };
}

function stateWith(options: { online?: boolean; up?: boolean } = {}) {
  const { server, probe } = fakeServer();
  server.up = options.up ?? false;
  const platform = fakeHints(options.online ?? true);
  const state = new NetworkState({ probe, hints: platform.hints });
  const seen: boolean[] = [];
  state.subscribe((online) => seen.push(online));
  return { state, server, probe, platform, seen };
}

const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i]!);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("NetworkState", () => {
  it("goes offline on an unreachable request at once and back online on the first probe answered", async () => {
    const { state, server, probe, seen } = stateWith();
    expect(state.online).toBe(true);
    expect(probe).not.toHaveBeenCalled();

    state.reportUnreachable();
    expect(state.online).toBe(false);
    expect(seen).toEqual([true, false]);

    await vi.advanceTimersByTimeAsync(2000);
    expect(probe).toHaveBeenCalledTimes(1);
    expect(state.online).toBe(false);

    server.up = true;
    await vi.advanceTimersByTimeAsync(3000);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(state.online).toBe(true);
    expect(seen).toEqual([true, false, true]);

    // Online, nothing is probed: the requests themselves tell.
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(probe).toHaveBeenCalledTimes(2);
  });

  it("waits longer after each failed probe, up to a minute", async () => {
    const { state, server } = stateWith();
    state.reportUnreachable();
    await vi.advanceTimersByTimeAsync(8 * 60_000);
    const waits = gaps([0, ...server.probes]);
    expect(waits.slice(0, 5)).toEqual([2000, 3000, 4500, 6750, 10125]);
    for (let i = 1; i < waits.length; i++) expect(waits[i]).toBeGreaterThanOrEqual(waits[i - 1]!);
    expect(Math.max(...waits)).toBe(60_000);
    expect(waits.slice(-3)).toEqual([60_000, 60_000, 60_000]);
  });

  it("starts the waits over on the platform's online event and on a failed request", async () => {
    const { state, server, platform } = stateWith();
    state.reportUnreachable();
    await vi.advanceTimersByTimeAsync(60_000);
    const before = server.probes.length;
    expect(before).toBeGreaterThan(4);

    // The network came up: ask now, then from the first wait again.
    platform.fire("online");
    await vi.advanceTimersByTimeAsync(0);
    expect(server.probes.length).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(server.probes.length).toBe(before + 2);

    // A screen's request failed: the next probe follows after the first wait.
    await vi.advanceTimersByTimeAsync(1000);
    state.reportUnreachable();
    const at = Date.now();
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.probes.at(-1)).toBe(at + 2000);
    expect(state.online).toBe(false);
  });

  it("takes the platform's indicator and events as hints that start a probe", async () => {
    // No default route: the platform says offline while the server answers.
    const noRoute = stateWith({ online: false, up: true });
    expect(noRoute.state.online).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(noRoute.state.online).toBe(true);

    // Online, the platform's offline event alone changes nothing while the server answers.
    noRoute.platform.fire("offline");
    await vi.advanceTimersByTimeAsync(0);
    expect(noRoute.probe).toHaveBeenCalledTimes(2);
    expect(noRoute.seen).toEqual([false, true]);

    // ...and goes offline when the probe it starts finds no server.
    noRoute.server.up = false;
    noRoute.platform.fire("offline");
    await vi.advanceTimersByTimeAsync(0);
    expect(noRoute.state.online).toBe(false);

    // The platform's online event is no answer from the server either.
    noRoute.platform.fire("online");
    await vi.advanceTimersByTimeAsync(0);
    expect(noRoute.state.online).toBe(false);
  });

  it("goes online on any answer and ignores a probe that was overtaken", async () => {
    let settle: (reached: boolean) => void = () => undefined;
    const probe = vi.fn(() => new Promise<boolean>((resolve) => (settle = resolve)));
    const state = new NetworkState({ probe });
    state.reportUnreachable();
    await vi.advanceTimersByTimeAsync(2000);
    expect(probe).toHaveBeenCalledTimes(1);

    // A screen's request got an answer while the probe was still out.
    state.reportReached();
    expect(state.online).toBe(true);
    settle(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.online).toBe(true);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(probe).toHaveBeenCalledTimes(1);
  });

  it("counts the probe's own failed request once, and a probe without an answer as failed", async () => {
    const probes: number[] = [];
    let hang = false;
    const state: NetworkState = new NetworkState({
      probeTimeoutMs: 15_000,
      probe: async () => {
        probes.push(Date.now());
        // The probe's request passes the same watched fetch as every other.
        state.reportUnreachable();
        if (hang) return new Promise<boolean>(() => undefined);
        return false;
      },
    });
    state.reportUnreachable();
    await vi.advanceTimersByTimeAsync(2000 + 3000 + 4500);
    expect(gaps([0, ...probes])).toEqual([2000, 3000, 4500]);

    hang = true;
    await vi.advanceTimersByTimeAsync(6750 + 15_000 + 10_125);
    expect(gaps([0, ...probes]).slice(3)).toEqual([6750, 15_000 + 10_125]);
    expect(state.online).toBe(false);
  });

  it("tells every listener and goes on probing when one listener fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { state, probe, seen } = stateWith();
    state.subscribe((online) => {
      if (!online) throw new Error("listener fault");
    });
    state.reportUnreachable();
    expect(seen).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(probe).toHaveBeenCalledTimes(1);
  });

  it("stops probing and listening once disposed", async () => {
    const { state, probe, platform, seen } = stateWith();
    state.reportUnreachable();
    state.dispose();
    platform.fire("online");
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(probe).not.toHaveBeenCalled();
    state.reportReached();
    expect(seen).toEqual([true, false]);
  });
});

describe("watched requests", () => {
  function recorder() {
    const outcomes: string[] = [];
    const observer: RequestObserver = {
      reportReached: () => outcomes.push("reached"),
      reportUnreachable: () => outcomes.push("unreachable"),
    };
    return { outcomes, observer };
  }

  afterEach(() => observeRequests(null));

  const answer =
    (status: number): FetchLike =>
    async () => ({
      status,
      statusText: "",
      ok: status >= 200 && status < 300,
      json: async () => ({ ok: true, data: null }),
    });
  const throwing =
    (err: unknown): FetchLike =>
    async () => {
      throw err;
    };

  it.each<[string, FetchLike, string[]]>([
    ["a 200", answer(200), ["reached"]],
    ["a 401", answer(401), ["reached"]],
    ["a 404", answer(404), ["reached"]],
    ["a 500", answer(500), ["reached"]],
    ["a 502", answer(502), ["unreachable"]],
    ["a 503", answer(503), ["unreachable"]],
    ["a 504", answer(504), ["unreachable"]],
    [
      "a refused connection",
      throwing(new TypeError("Couldn't connect to server")),
      ["unreachable"],
    ],
    ["a rejected bridge call", throwing("connection refused"), ["unreachable"]],
    ["an aborted request", throwing(new DOMException("aborted", "AbortError")), []],
  ])("%s reports %j", async (_name, impl, expected) => {
    const { outcomes, observer } = recorder();
    observeRequests(observer);
    await watchFetch(impl)("http://server/api", { method: "GET", headers: {} }).catch(
      () => undefined,
    );
    expect(outcomes).toEqual(expected);
  });

  it("never lets a listener change a request's outcome", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    observeRequests({
      reportReached: () => {
        throw new Error("listener fault");
      },
      reportUnreachable: () => undefined,
    });
    const response = await watchFetch(answer(200))("http://server/api", {
      method: "GET",
      headers: {},
    });
    expect(response.status).toBe(200);
  });

  it("reports the requests of a client on the page's own fetch", async () => {
    const { outcomes, observer } = recorder();
    observeRequests(observer);
    const pageFetch = vi
      .fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValueOnce({
        status: 200,
        statusText: "OK",
        ok: true,
        json: async () => ({ ok: true, data: { rows: [] } }),
      });
    vi.stubGlobal("fetch", pageFetch);
    vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      const transport = new ApiTransport({ baseUrl: "http://server" });
      await expect(transport.request("GET", "/api/sync/baseline")).rejects.toThrow(TypeError);
      await transport.request("GET", "/api/sync/baseline");
    } finally {
      vi.unstubAllGlobals();
    }
    expect(outcomes).toEqual(["unreachable", "reached"]);
  });
});

describe("isUnreachable", () => {
  it.each<[string, unknown, boolean]>([
    ["a failed fetch", new TypeError("Load failed"), true],
    ["a bridge refusal text", "connection refused", true],
    ["a 503", new HttpStatusError(503, "Service Unavailable"), true],
    ["a 502", new HttpStatusError(502, "Bad Gateway"), true],
    ["a 500", new HttpStatusError(500, "Internal Server Error"), false],
    ["a refusal", new RefusedError("用户名或密码错误"), false],
    ["a 401", new UnauthorizedError(), false],
    ["a time-out", new DOMException("timed out", "TimeoutError"), true],
    ["a body that is not JSON", new SyntaxError("Unexpected end of JSON input"), false],
    ["a reply the page did not understand", new Error("登录响应缺少令牌"), false],
  ])("%s: %s", (_name, err, expected) => {
    expect(isUnreachable(err)).toBe(expected);
  });
});

describe("the page's probe", () => {
  afterEach(() => vi.unstubAllGlobals());

  function serverAnswering(status: number | "down") {
    const pageFetch = vi.fn(async () => {
      if (status === "down") throw new TypeError("Failed to fetch");
      return {
        status,
        statusText: "",
        ok: status === 200,
        json: async () => ({ ok: true, data: { rows: [] } }),
      };
    });
    vi.stubGlobal("fetch", pageFetch);
    vi.spyOn(console, "error").mockImplementation(() => {});
    return pageFetch;
  }

  it.each<[number | "down", boolean]>([
    [200, true],
    // The server is there; the ended session is the 401's own business.
    [401, true],
    [503, false],
    ["down", false],
  ])("with a session, a reply of %s counts as answered: %s", async (status, reached) => {
    vi.useRealTimers();
    SessionStore.set("token", "alice");
    const pageFetch = serverAnswering(status);
    expect(await probeServer()).toBe(reached);
    expect(pageFetch).toHaveBeenCalledWith(
      expect.stringMatching(/\/api\/sync\/baseline$/),
      expect.objectContaining({ method: "GET" }),
    );
  });

  it("without a session asks nothing, so no 401 can end the next login", async () => {
    const pageFetch = serverAnswering(401);
    expect(await probeServer()).toBe(false);
    expect(pageFetch).not.toHaveBeenCalled();
  });
});
