import { afterEach, describe, expect, it, vi } from "vitest";
import { releaseStyleCacheAfterChurn } from "../core/app/styleCache";

const addElements = (root: Element, count: number) => {
  const box = document.createElement("div");
  for (let i = 1; i < count; i++) box.append(document.createElement("span"));
  root.append(box);
};
// Mutation records arrive in a microtask; the release waits for a quiet second.
const settle = async (ms = 1000) => {
  await Promise.resolve();
  await vi.advanceTimersByTimeAsync(ms);
};

describe("releaseStyleCacheAfterChurn", () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("releases once per few hundred new elements, a second after they came, until stopped", async () => {
    vi.useFakeTimers();
    const release = vi.fn();
    const stop = releaseStyleCacheAfterChurn(document.body, release);

    addElements(document.body, 300);
    await settle();
    expect(release).not.toHaveBeenCalled();

    addElements(document.body, 250);
    await settle(500);
    expect(release).not.toHaveBeenCalled();
    addElements(document.body, 600);
    await settle(500);
    expect(release).toHaveBeenCalledTimes(1);

    // The count starts again after a release.
    addElements(document.body, 400);
    await settle();
    expect(release).toHaveBeenCalledTimes(1);

    addElements(document.body, 200);
    stop();
    await settle();
    expect(release).toHaveBeenCalledTimes(1);
  });
});
