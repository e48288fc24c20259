export interface DetailRowProps {
  label: string;
  value?: string | null;
  mono?: boolean;
}

/** One labelled value of the detail dialog; an absent or empty value reads "-". */
export function DetailRow({ label, value, mono = false }: DetailRowProps) {
  return (
    <div className="detail-row">
      <span className="cell-secondary detail-row-label">{label}</span>
      <span className={mono ? "detail-row-value mono" : "detail-row-value"}>
        {value === undefined || value === null || value === "" ? "-" : value}
      </span>
    </div>
  );
}
