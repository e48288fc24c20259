/** The version the server gave a committed row, when its reply names one. */
export function committedVersion(reply: unknown, id: string): string | null {
  const applied = (reply as { applied?: unknown } | null)?.applied;
  if (!Array.isArray(applied)) return null;
  for (const item of applied) {
    const entry = item as { id?: unknown; version?: unknown } | null;
    if (entry?.id === id && typeof entry.version === "string") return entry.version;
  }
  return null;
}

/** The version of a row in an upsert reply ({rows: [...]}), when it names one. */
export function savedVersion(reply: unknown, id: string): string | null {
  const rows = (reply as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return null;
  return committedVersion({ applied: rows }, id);
}

/** The version in a field save's reply ({id, version, ...}), when it is this row's. */
export function fieldSaveVersion(reply: unknown, id: string): string | null {
  const row = reply as { id?: unknown; version?: unknown } | null;
  return row?.id === id && typeof row.version === "string" ? row.version : null;
}
