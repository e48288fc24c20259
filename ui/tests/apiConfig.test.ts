import { describe, expect, it } from "vitest";
import { installApiOrigin } from "../core/api";

describe("installApiOrigin", () => {
  it.each([
    [
      { __VQR_INSTALL__: { apiOrigin: "https://inspect.corp.example:8443" } },
      "https://inspect.corp.example:8443",
    ],
    [{}, undefined],
    [{ __VQR_INSTALL__: {} }, undefined],
    [{ __VQR_INSTALL__: { apiOrigin: 8443 } }, undefined],
    [{ __VQR_INSTALL__: { apiOrigin: "http://inspect.corp.example" } }, undefined],
  ])("reads the machine's server from %j", (scope, expected) => {
    expect(installApiOrigin(scope)).toBe(expected);
  });
});
