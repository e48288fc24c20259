import { useEffect, useRef, useState } from "react";
import { apiClient } from "../../core/api";
import type { EditableLedgerField, LedgerRow } from "../../core/records";
import { syncCoordinator } from "../../core/sync";
import { formatMoney, Input, Label, Sheet, splitPhones, Textarea, useToast } from "../../kit";

export const EDITABLE_FIELDS: readonly { key: EditableLedgerField; label: string }[] = [
  { key: "owner", label: "甲方联系人" },
  { key: "contactPhone", label: "联系电话" },
  { key: "maintenanceCompany", label: "维保单位" },
  { key: "maintenancePerson", label: "维保人员" },
  { key: "maintenancePhone", label: "维保电话（同时写入电话数组）" },
  { key: "businessOwner", label: "业务员" },
  { key: "inspectionAgency", label: "检测机构" },
  { key: "note", label: "备注" },
];

type FormValues = Partial<Record<EditableLedgerField, string>>;

function formFrom(row: LedgerRow): FormValues {
  const form: FormValues = {};
  for (const { key } of EDITABLE_FIELDS) form[key] = row[key] ?? "";
  return form;
}

export interface LedgerEditSheetProps {
  row: LedgerRow | null;
  onClose: () => void;
  onSaved: () => void;
}

export function LedgerEditSheet({ row, onClose, onSaved }: LedgerEditSheetProps) {
  const toast = useToast();
  const [form, setForm] = useState<FormValues>({});
  // Fields saved since the panel opened; an offline save carries them along,
  // since the whole row replaces what the server holds.
  const saved = useRef<FormValues>({});
  // The server's version after this panel's own direct saves: an offline save
  // that followed one must not be taken for a conflict with it.
  const baseVersion = useRef<string | undefined>(undefined);
  // Saves run one after another in the order the fields were left: an
  // offline save queues the whole row, so one built before an earlier save
  // finished would put back the value that save had just queued.
  const saving = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    if (row) setForm(formFrom(row));
    saved.current = {};
    baseVersion.current = row?.version;
  }, [row]);

  if (!row) return <Sheet open={false} onOpenChange={() => undefined} />;

  const save = (field: EditableLedgerField): Promise<void> => {
    const value = form[field] ?? "";
    saved.current = { ...saved.current, [field]: value };
    const next = saving.current.then(() => send(field, value));
    saving.current = next.catch(() => undefined);
    return next;
  };

  const send = async (field: EditableLedgerField, value: string) => {
    try {
      const reply = await apiClient.updateLedgerRowField(row.id, field, value);
      const version = (reply as { id?: unknown; version?: unknown } | null)?.version;
      if (typeof version === "string" && (reply as { id?: unknown }).id === row.id) {
        baseVersion.current = version;
      }
      toast.success("已保存（在线直写）");
    } catch {
      const changed: LedgerRow = {
        ...(syncCoordinator.localRow(row.id) ?? row),
        ...saved.current,
      };
      if (saved.current.maintenancePhone !== undefined) {
        changed.maintenancePhones = splitPhones(saved.current.maintenancePhone);
      }
      await syncCoordinator.writeWithFallback(changed, baseVersion.current ?? row.version);
      toast.success("网络不可用，修改已暂存待同步");
    }
    onSaved();
  };

  return (
    <Sheet
      open
      onOpenChange={(open) => !open && onClose()}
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
            onBlur: () => void save(key),
          };
          return (
            <div className="form-field" key={key}>
              <Label htmlFor={id}>{label}</Label>
              {key === "note" ? (
                <Textarea
                  {...common}
                  onChange={(event) => setForm((f) => ({ ...f, [key]: event.target.value }))}
                />
              ) : (
                <Input
                  {...common}
                  onChange={(event) => setForm((f) => ({ ...f, [key]: event.target.value }))}
                />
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
