import { UnauthorizedError } from "../api";
import type { EditableLedgerField, LedgerRow, QueuedOp } from "../records";
import { splitPhones } from "../../kit/format";
import type { StoreResult } from "./OutboxProjection";
import { fieldSaveVersion } from "./serverReplies";
import type { SyncApi } from "./SyncCoordinator";

/**
 * How one field save ended: written to the server; queued after the direct
 * write failed; queued behind the row's waiting edit (never written around
 * it); or refused by the outbox, with the reason.
 */
export type SaveOutcome =
  | { kind: "saved" }
  | { kind: "queued" }
  | { kind: "queuedBehind" }
  | { kind: "notStored"; reason: string };

/** What an editor needs from the coordinator. */
export interface EditHost {
  readonly api: Pick<SyncApi, "updateLedgerRowField">;
  userId(): string | null;
  /** The agent's newest waiting operation of the row. */
  waiting(userId: string, id: string): QueuedOp | undefined;
  queueEdit(
    userId: string,
    id: string,
    payload: LedgerRow,
    baseV: string | undefined,
  ): Promise<StoreResult>;
  wroteRow(row: LedgerRow): void;
  runSoon(): void;
  /** Runs a row's saves one after another, whichever panel made them. */
  inRowOrder<T>(id: string, task: () => Promise<T>): Promise<T>;
}

/** The row with one field set; the phone field also sets the phone list. */
export function withField(row: LedgerRow, field: EditableLedgerField, value: string): LedgerRow {
  const next: LedgerRow = { ...structuredClone(row), [field]: value };
  if (field === "maintenancePhone") next.maintenancePhones = splitPhones(value);
  return next;
}

/**
 * The saves of one opened row. A save takes its value and its agent when the
 * field is left, so closing the panel, or a new login while it waits, cannot
 * change what it saves. A row's saves run one after another, also those of a
 * panel closed earlier: a queued edit carries the whole row, so one built
 * before an earlier save finished would put back what that save wrote, and
 * an older save finishing late would overwrite a newer one.
 *
 * A row with a waiting edit is never written directly: the new value joins
 * that edit (and its conflict, if any), so it cannot overtake it or carry
 * conflicted values past the agent's decision.
 */
export class RowEditor {
  /** The row as this panel knows the server has it, after its own direct saves. */
  private shown: LedgerRow;

  constructor(
    private readonly host: EditHost,
    row: LedgerRow,
  ) {
    this.shown = structuredClone(row);
  }

  /**
   * The row as the agent should see it in the panel: with the agent's
   * waiting edit of it, when there is one, so that leaving a field unchanged
   * saves the local value again rather than the server's.
   */
  localRow(): LedgerRow {
    const userId = this.host.userId() ?? "anon";
    return structuredClone(this.host.waiting(userId, this.shown.id)?.payload ?? this.shown);
  }

  save(field: EditableLedgerField, value: string): Promise<SaveOutcome> {
    const userId = this.host.userId() ?? "anon";
    return this.host.inRowOrder(this.shown.id, () => this.send(userId, field, value));
  }

  private async send(
    userId: string,
    field: EditableLedgerField,
    value: string,
  ): Promise<SaveOutcome> {
    const id = this.shown.id;
    let waiting = this.host.waiting(userId, id);
    const behind = waiting !== undefined;
    // A save that waited behind the row's earlier ones may run after another
    // agent has logged in; the server would take it under that agent's
    // login, so it goes to its own agent's queue, to be sent in their session.
    const sameLogin = (this.host.userId() ?? "anon") === userId;
    let unauthorized = false;
    if (!behind && sameLogin) {
      try {
        const reply = await this.host.api.updateLedgerRowField(id, field, value);
        this.shown = withField(this.shown, field, value);
        this.shown.version = fieldSaveVersion(reply, id) ?? this.shown.version;
        this.host.wroteRow(this.shown);
        return { kind: "saved" };
      } catch (err) {
        unauthorized = err instanceof UnauthorizedError;
      }
      waiting = this.host.waiting(userId, id);
    }
    const payload = withField(waiting?.payload ?? this.shown, field, value);
    const baseV = waiting ? waiting.baseV : this.shown.version;
    const result = await this.host.queueEdit(userId, id, payload, baseV);
    if (!unauthorized && sameLogin) this.host.runSoon();
    if (!result.stored) return { kind: "notStored", reason: result.reason };
    return behind ? { kind: "queuedBehind" } : { kind: "queued" };
  }
}
