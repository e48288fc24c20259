import type { QueuedOp } from "../records";
import { toQueuedOp, visibleEntries, type Attempt, type QueueState } from "./queueState";
import { SERVER_FAILING } from "./SyncCoordinator";

/**
 * How an entry stands for the agent: waiting to be sent, in conflict, set
 * aside because the server refused it, or set aside after the server
 * failed at it time after time ("卡死").
 */
export type OutboxRowState = "pending" | "conflict" | "refused" | "stuck";

export interface OutboxRow {
  readonly op: QueuedOp;
  readonly state: OutboxRowState;
  /** This page's last commit of it; null when it made none. */
  readonly attempt: Attempt | null;
}

/** The agent's entries as the outbox dialog lists them, in queue order. */
export function selectOutboxRows(state: QueueState): OutboxRow[] {
  return visibleEntries(state).map((entry) => ({
    op: toQueuedOp(entry, state),
    state:
      entry.status === "stuck"
        ? entry.reason === SERVER_FAILING
          ? "stuck"
          : "refused"
        : entry.status === "conflict"
          ? "conflict"
          : "pending",
    attempt: state.attempts[entry.seq] ?? null,
  }));
}
