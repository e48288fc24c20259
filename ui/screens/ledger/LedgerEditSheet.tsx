import { useEffect, useMemo, useRef, useState } from "react";
import {
  EDITABLE_FIELD_LABELS,
  EDITABLE_LEDGER_FIELDS,
  type EditableLedgerField,
  type LedgerRow,
} from "../../core/records";
import { ledgerKeeper } from "../../core/copy";
import { syncCoordinator, type RowEditor, type SaveOutcome } from "../../core/sync";
import { formatMoney, Input, Label, Sheet, Textarea, useToast, type ToastApi } from "../../kit";

export const EDITABLE_FIELDS: readonly { key: EditableLedgerField; label: string }[] =
  EDITABLE_LEDGER_FIELDS.map((key) => ({ key, label: EDITABLE_FIELD_LABELS[key] }));

type FormValues = Partial<Record<EditableLedgerField, string>>;

export interface LedgerEditSheetProps {
  row: LedgerRow | null;
  onClose: () => void;
  onSaved: () => void;
}

/** The toast that tells the agent where a field save ended. */
export function tellSaveOutcome(toast: ToastApi, outcome: SaveOutcome): void {
  switch (outcome.kind) {
    case "unchanged":
      break;
    case "saved":
      toast.success("已保存（在线直写）");
      break;
    case "queued":
      toast.success("网络不可用，修改已暂存待同步");
      break;
    case "queuedBehind":
      toast.success("本行已有待同步的修改，此修改已一并暂存");
      break;
    case "keptSignedOut":
      toast.success("登录已过期，修改已暂存在本机，重新登录后同步");
      break;
    case "refused":
      toast.error(`服务器拒绝了此修改：${outcome.reason}`);
      break;
    case "gone":
      toast.error("此业务已在服务器上删除，修改未保存");
      break;
    case "notStored":
      toast.error(`修改未能保存到本机：${outcome.reason}`);
      break;
  }
}

export function LedgerEditSheet({ row, onClose, onSaved }: LedgerEditSheetProps) {
  const toast = useToast();
  const [form, setForm] = useState<FormValues>({});
  // The saves of this opening of the row; they finish even after the panel
  // closed, with the values taken when each field was left.
  const editor = useMemo(() => (row ? syncCoordinator.editRow(row) : null), [row]);
  const current = useRef<FormValues>({});
  current.current = form;
  // Set once the panel is closing; a blur that follows the close saves nothing more.
  const closing = useRef(false);
  const toastRef = useRef(toast);
  toastRef.current = toast;
  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;

  useEffect(() => {
    const opened = editor ? editor.shownValues() : {};
    setForm(opened);
    current.current = opened;
    closing.current = false;
  }, [editor]);

  // Leaving a field, or closing the panel, saves it; the editor sends
  // nothing for a value the panel showed, so an untouched field never writes
  // the panel's copy over another agent's change.
  const saveWith = (target: RowEditor, field: EditableLedgerField) => {
    void target.save(field, current.current[field] ?? "").then((outcome) => {
      if (outcome.kind === "unchanged") return;
      // The server no longer has the row: the copy lets it go too.
      if (outcome.kind === "gone") ledgerKeeper.forget(target.rowId);
      tellSaveOutcome(toastRef.current, outcome);
      onSavedRef.current();
    });
  };

  const saveChanged = (target: RowEditor) => {
    for (const { key } of EDITABLE_FIELDS) saveWith(target, key);
  };
  const saveChangedRef = useRef(saveChanged);
  saveChangedRef.current = saveChanged;

  // Leaving the screen, or opening another row, with the panel open keeps
  // the typed values too, for the row they were typed in.
  useEffect(() => {
    if (!editor) return undefined;
    return () => {
      if (!closing.current) saveChangedRef.current(editor);
    };
  }, [editor]);

  if (!row) return <Sheet open={false} onOpenChange={() => undefined} />;

  const change = (field: EditableLedgerField, value: string) => {
    current.current = { ...current.current, [field]: value };
    setForm(current.current);
  };

  const close = () => {
    if (editor) saveChanged(editor);
    closing.current = true;
    onClose();
  };

  return (
    <Sheet
      open
      onOpenChange={(open) => !open && close()}
      aria-labelledby="ledger-sheet-title"
      aria-describedby="ledger-sheet-description"
    >
      <h2 id="ledger-sheet-title" className="dialog-title">
        {row.company}
      </h2>
      <p id="ledger-sheet-description" className="dialog-description">
        {row.bizNo} · 委托 {row.entrustedAt} · {row.elevators} 台电梯 · 合同总价{" "}
        {formatMoney(row.totalAmount)}
      </p>
      <div className="form-grid" style={{ marginTop: "var(--space-6)" }}>
        {EDITABLE_FIELDS.map(({ key, label }) => {
          const id = `ledger-field-${key}`;
          const common = {
            id,
            value: form[key] ?? "",
            onBlur: () => {
              if (editor && !closing.current) saveWith(editor, key);
            },
          };
          return (
            <div className="form-field" key={key}>
              <Label htmlFor={id}>{label}</Label>
              {key === "note" ? (
                <Textarea {...common} onChange={(event) => change(key, event.target.value)} />
              ) : (
                <Input {...common} onChange={(event) => change(key, event.target.value)} />
              )}
            </div>
          );
        })}
      </div>
      <div className="dialog-description" style={{ marginTop: "var(--space-6)" }}>
        只读字段（20 列）：业务编号由服务端保号；云平台密码离线脱敏、空值不覆盖。
      </div>
    </Sheet>
  );
}
