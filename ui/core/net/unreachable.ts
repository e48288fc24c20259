import { apiFailureKind, HttpStatusError } from "../api/errors";
import { GATEWAY_STATUSES } from "./watchFetch";

/**
 * Whether a failed server call failed for want of the server: the request
 * could not be carried, or a gateway answered for a server that did not. A
 * reply the page could not parse came from the server, so it is not one.
 */
export function isUnreachable(err: unknown): boolean {
  if (err instanceof HttpStatusError) return GATEWAY_STATUSES.has(err.status);
  if (err instanceof SyntaxError) return false;
  return apiFailureKind(err) === "network";
}
