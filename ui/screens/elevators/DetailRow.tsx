export interface DetailRowProps {
  label: string;
  value?: string | null;
  mono?: boolean;
}

/** One labelled value of the detail dialog; an absent or empty value reads "-". */
export function DetailRow({ label, value, mono = false }: DetailRowProps) {
  return (
    <div
      style={{
        display: "flex",
        justifyContent: "space-between",
        alignItems: "baseline",
        gap: "var(--space-4)",
        padding: "var(--space-2) 0",
        borderBottom: "1px solid var(--border)",
      }}
    >
      <span className="cell-secondary" style={{ flexShrink: 0 }}>
        {label}
      </span>
      <span className={mono ? "mono" : undefined} style={{ textAlign: "right" }}>
        {value === undefined || value === null || value === "" ? "-" : value}
      </span>
    </div>
  );
}
