import { describe, expect, it } from "vitest";
import { installFacts } from "../core/shell";

describe("installFacts", () => {
  it.each([
    [
      { __VQR_INSTALL__: { apiOrigin: "https://inspect.corp.example:8443", updates: "self" } },
      { apiOrigin: "https://inspect.corp.example:8443", updates: "self" },
    ],
    [{ __VQR_INSTALL__: { updates: "package-manager" } }, { updates: "package-manager" }],
    [{}, {}],
    [{ __VQR_INSTALL__: null }, {}],
    [{ __VQR_INSTALL__: { apiOrigin: 8443, updates: "apt" } }, {}],
    [{ __VQR_INSTALL__: { apiOrigin: "http://inspect.corp.example" } }, {}],
  ])("reads what the host handed the page from %j", (scope, expected) => {
    expect(installFacts(scope)).toEqual(expected);
  });
});
