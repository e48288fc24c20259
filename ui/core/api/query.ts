/** Adds a form-encoded query; `omitWhenEmpty` leaves off a lone "?". */
export function withQuery(path: string, params: [string, string][], omitWhenEmpty = false): string {
  if (params.length === 0 && omitWhenEmpty) return path;
  return `${path}?${new URLSearchParams(params).toString()}`;
}

/** Places a value into a path as one segment. */
export function segment(value: string): string {
  return encodeURIComponent(value);
}
