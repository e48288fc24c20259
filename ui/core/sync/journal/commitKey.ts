/**
 * The `Idempotency-Key` of a commit: `<install id>:<seq>`, and after that
 * the entry's revision, a digest of the very request. A server that applied
 * a key answers its repeat from memory, but refuses the key with another
 * body (an edit joined the entry after it was sent): that is a new write,
 * so it goes under a new key and meets the base-version check like any
 * other. The digest needs no stored counter, and after a restart the same
 * entry makes the same key again.
 */
export function commitKey(installId: string, seq: number, request: unknown): string {
  return `${installId}:${seq}.${digest(canonical(request))}`;
}

/** JSON with members in code-point order, so a body's key does not hang on member order. */
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((v) => canonical(v ?? null)).join(",")}]`;
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record)
      .filter((k) => record[k] !== undefined)
      .sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(record[k])}`).join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}

/** FNV-1a, 64 bits as 16 hex digits: a revision tag, not a security measure. */
function digest(text: string): string {
  let hash = 0xcbf29ce484222325n;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash.toString(16).padStart(16, "0");
}

/** 32 lowercase hex digits from 128 random bits: the browser preview's install id, one per page. */
export function randomInstallId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}
