import { EDITABLE_LEDGER_FIELDS, type EditableLedgerField, type LedgerRow } from "../records";
import { splitPhones } from "../../kit/format";

/**
 * How one field save ended: nothing to save (the value is the one the
 * panel showed); written to the server; queued because the
 * server could not be reached; queued behind the row's waiting edit (never
 * written around it); kept in the outbox for the agent whose session ended
 * meanwhile; refused by the server, with its reason (nothing queued); the
 * row is no longer on the server; or not stored, with the reason.
 */
export type SaveOutcome =
  | { kind: "unchanged" }
  | { kind: "saved" }
  | { kind: "queued" }
  | { kind: "queuedBehind" }
  | { kind: "keptSignedOut" }
  | { kind: "refused"; reason: string }
  | { kind: "gone" }
  | { kind: "notStored"; reason: string };

/** What an editor needs from the queue. */
export interface EditHost {
  /** Saves one field of the row a panel opened on, for the agent who opened it. */
  saveField(
    userId: string | null,
    opened: LedgerRow,
    field: EditableLedgerField,
    value: string,
  ): Promise<SaveOutcome>;
  /** The row as the panel should show it: the freshest known, with waiting edits replayed. */
  shownRow(opened: LedgerRow): LedgerRow;
}

/** The changes one field save makes; the phone field also sets the phone list. */
export function fieldChanges(field: EditableLedgerField, value: string): Partial<LedgerRow> {
  const changes: Partial<LedgerRow> = { [field]: value };
  if (field === "maintenancePhone") changes.maintenancePhones = splitPhones(value);
  return changes;
}

/** The row with one field set; the phone field also sets the phone list. */
export function withField(row: LedgerRow, field: EditableLedgerField, value: string): LedgerRow {
  return { ...structuredClone(row), ...fieldChanges(field, value) };
}

/**
 * The saves of one opened row, for the agent who opened it: a save made
 * after that agent's session ended is kept as theirs, never sent under
 * another login. The row it opened on only stands in until the queue knows
 * a fresher one: every save builds on the freshest row and the agent's
 * waiting edit of it, never on the panel's copy.
 */
export class RowEditor {
  private readonly opened: LedgerRow;
  /** Each field's value as the panel showed it, or as it was last saved from the panel. */
  private readonly shown: Partial<Record<EditableLedgerField, string>> = {};

  constructor(
    private readonly host: EditHost,
    row: LedgerRow,
    private readonly userId: string | null,
  ) {
    this.opened = structuredClone(row);
    const shown = this.shownRow();
    for (const field of EDITABLE_LEDGER_FIELDS) this.shown[field] = shown[field] ?? "";
  }

  /** The id of the row the panel opened. */
  get rowId(): string {
    return this.opened.id;
  }

  shownRow(): LedgerRow {
    return this.host.shownRow(this.opened);
  }

  /** The values the panel shows its fields with, as the editor took them. */
  shownValues(): Partial<Record<EditableLedgerField, string>> {
    return { ...this.shown };
  }

  /**
   * Saves a field the agent left. Only a value that differs from the one
   * the panel showed is saved: writing the shown value back would put the
   * panel's copy over what another agent changed meanwhile.
   */
  save(field: EditableLedgerField, value: string): Promise<SaveOutcome> {
    if (value === this.shown[field]) return Promise.resolve({ kind: "unchanged" });
    this.shown[field] = value;
    return this.host.saveField(this.userId, this.opened, field, value);
  }
}
