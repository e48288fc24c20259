import { describe, expect, it } from "vitest";
import {
  formatMoney,
  joinClassNames,
  normalizeEmpty,
  preDiscountAmount,
  splitPhones,
} from "../kit";

describe("joinClassNames", () => {
  it.each([
    [["btn", false, undefined, "", "x"], "btn x"],
    [["a", null, 0, "b"], "a b"],
    [["a", " b ", "a"], "a  b  a"],
    [[], ""],
  ] as const)("%j gives %j", (parts, expected) => {
    expect(joinClassNames(...parts)).toBe(expected);
  });
});

describe("formatMoney", () => {
  it.each([
    [undefined, "-"],
    [null, "-"],
    [Number.NaN, "-"],
    [0, "¥0.00"],
    [4550, "¥4,550.00"],
    [1234567.891, "¥1,234,567.89"],
    [-5, "¥-5.00"],
    [0.125, "¥0.13"],
    [-0.125, "¥-0.13"],
    [-0.001, "¥0.00"],
  ])("%s gives %s", (amount, expected) => {
    expect(formatMoney(amount)).toBe(expected);
  });
});

describe("normalizeEmpty", () => {
  it.each(["", "-", "--", "/", "null", "NULL", "无", "未知", "1900-01-01", "1900-01"])(
    "marker %j becomes empty",
    (marker) => expect(normalizeEmpty(marker)).toBe(""),
  );
  it.each(["Null", " - ", "2026-10", "有"])("keeps %j unchanged", (text) =>
    expect(normalizeEmpty(text)).toBe(text),
  );
  it("treats absent values as empty", () => {
    expect(normalizeEmpty(undefined)).toBe("");
    expect(normalizeEmpty(null)).toBe("");
  });
});

describe("preDiscountAmount", () => {
  it.each([
    [1950, 1, 2, 3250],
    [5850, 4, 3, 8550],
    [0, 0, 0, 0],
  ])("(%s, %s, %s) is %s", (fee, governors, weights, expected) => {
    expect(preDiscountAmount(fee, governors, weights)).toBe(expected);
  });
});

describe("splitPhones", () => {
  it.each([
    ["111 / 222，333、444;\n555", ["111", "222", "333", "444", "555"]],
    ["111 222", ["111 222"]],
    ["138／139；140,141", ["138", "139", "140", "141"]],
    ["", []],
    [" / ，; \n ", []],
  ])("%j", (text, expected) => {
    expect(splitPhones(text)).toEqual(expected);
  });
});
