import { SessionStore } from "../api/session";

/** The user queued edits belong to: the stored login name, or "anon". */
export function currentUserId(): string {
  return SessionStore.username() || "anon";
}
