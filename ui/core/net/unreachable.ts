import { apiFailureKind, HttpStatusError } from "../api/errors";
import { GATEWAY_STATUSES } from "./watchFetch";

/**
 * Whether a failed server call failed for want of the server: the request
 * could not be carried, or a gateway answered for a server that did not.
 * Carrying fails with a TypeError (fetch), a DOMException (a time-out) or the
 * bridge's own text; the plain errors the page raises over a reply it did not
 * understand, and a body that is not JSON, came from a server that answered.
 */
export function isUnreachable(err: unknown): boolean {
  if (err instanceof HttpStatusError) return GATEWAY_STATUSES.has(err.status);
  if (apiFailureKind(err) !== "network") return false;
  return err instanceof TypeError || err instanceof DOMException || !(err instanceof Error);
}
