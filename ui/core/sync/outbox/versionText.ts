/**
 * A row version as text, whatever the server sent: a number becomes its
 * decimal text, never dropped; null and anything else stand for no version.
 */
export function versionText(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value === "bigint") return value.toString();
  return null;
}

/**
 * How two versions compare when both are decimal counters: negative when
 * `a` is older. Null when they cannot be ordered (any other text).
 */
export function compareVersions(a: string, b: string): number | null {
  if (!/^\d+$/.test(a) || !/^\d+$/.test(b)) return a === b ? 0 : null;
  const x = BigInt(a);
  const y = BigInt(b);
  return x === y ? 0 : x < y ? -1 : 1;
}
