export type ClassNamePart = string | number | false | null | undefined;

/** Joins the parts that are present; false, null, absent, "" and 0 count as absent. */
export function joinClassNames(...parts: ClassNamePart[]): string {
  return parts.filter((part) => part !== 0 && Boolean(part)).join(" ");
}
