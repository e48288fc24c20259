/** Type name of any thrown value: the class name of objects, else `typeof`. */
export function typeName(value: unknown): string {
  if (value === null) return "null";
  if (typeof value !== "object") return typeof value;
  try {
    const ctor = (value as { constructor?: { name?: unknown } }).constructor;
    return typeof ctor?.name === "string" && ctor.name ? ctor.name : "Object";
  } catch {
    return "Object";
  }
}

/** String form that never throws (objects without a prototype cannot be stringified). */
export function safeString(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/**
 * `errName` and `errMsg` of a transport diagnostic. Anything thrown reaches
 * here, so no step may itself throw.
 */
export function describeError(value: unknown): { errName: string; errMsg: string } {
  let errName = typeName(value);
  let errMsg = safeString(value);
  if (typeof value !== "object" || value === null) return { errName, errMsg };
  try {
    const obj = value as { name?: unknown; message?: unknown; cause?: unknown };
    const hasName = typeof obj.name === "string";
    const hasMessage = typeof obj.message === "string";
    if (hasName) errName = obj.name as string;
    if (hasMessage) errMsg = obj.message as string;
    if (obj.cause !== undefined) errMsg += ` (cause=${safeString(obj.cause)})`;
    if (!hasName && !hasMessage) {
      const raw = JSON.stringify(value);
      if (typeof raw === "string") errMsg = `raw=${raw}`;
    }
  } catch {
    // Keep what was gathered: the diagnostic must not replace the real error.
  }
  return { errName, errMsg };
}
