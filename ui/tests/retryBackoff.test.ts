import fc from "fast-check";
import {
  BACKOFF_CAP_MS,
  BACKOFF_FIRST_MS,
  RETRY_AFTER_CAP_MS,
  RetryBackoff,
  backoffDelay,
  parseRetryAfter,
} from "../core/sync/retryBackoff";

describe("retry backoff", () => {
  it("waits a jittered time below a ceiling that doubles from 2 s up to 5 minutes", () => {
    fc.assert(
      fc.property(
        fc.integer({ min: 1, max: 60 }),
        fc.double({ min: 0, max: 0.999999, noNaN: true }),
        (n, r) => {
          const ceiling = Math.min(BACKOFF_CAP_MS, BACKOFF_FIRST_MS * 2 ** (n - 1));
          const wait = backoffDelay(n, () => r);
          return wait >= 0 && wait < ceiling;
        },
      ),
    );
    // The extremes of the jitter reach the whole range.
    expect(backoffDelay(1, () => 0)).toBe(0);
    expect(backoffDelay(1, () => 0.9999)).toBe(1999);
    expect(backoffDelay(8, () => 0.9999)).toBe(255_974);
    expect(backoffDelay(9, () => 0.9999)).toBe(299_970);
    expect(backoffDelay(50, () => 0.9999)).toBe(299_970);
  });

  it.each([
    ["120", 120_000],
    [" 0 ", 0],
    ["Mon, 04 Jan 2027 12:00:30 GMT", 30_000],
    ["Mon, 04 Jan 2027 11:00:00 GMT", 0],
    ["999999", RETRY_AFTER_CAP_MS],
    ["soon", null],
    ["-5", null],
    ["", null],
    [null, null],
  ])("reads Retry-After %j as %j ms", (header, ms) => {
    expect(parseRetryAfter(header, Date.parse("2027-01-04T12:00:00Z"))).toBe(ms);
  });

  it("holds automatic runs until the wait is over, honours the server's wait, and resets once reached", () => {
    let now = 1_000_000;
    const backoff = new RetryBackoff({ now: () => now, random: () => 0.5 });
    expect(backoff.allows()).toBe(true);
    expect(backoff.nextAt).toBeNull();

    backoff.failed();
    expect(backoff.nextAt).toBe(now + 1_000);
    now += 999;
    expect(backoff.allows()).toBe(false);
    now += 1;
    expect(backoff.allows()).toBe(true);
    expect(backoff.nextAt).toBeNull();

    backoff.failed();
    backoff.failed();
    expect(backoff.failuresInRow).toBe(3);
    expect(backoff.nextAt).toBe(now + 4_000);

    backoff.failed(60_000);
    expect(backoff.nextAt).toBe(now + 60_000);

    backoff.reached();
    expect(backoff.allows()).toBe(true);
    backoff.failed();
    expect(backoff.nextAt).toBe(now + 1_000);
  });
});
