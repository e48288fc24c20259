import type { ReactNode } from "react";
import { Button } from "./Button";

export const LOAD_FAILED_TEXT = "未能加载，请重试";
const RETRY_LABEL = "重试";

/**
 * A column heading. The desktop web view names a header cell only by its
 * label attribute (its text alone reaches screen readers as no name), so the
 * heading is given both ways.
 */
export function ColumnHeader({ label }: { label: string }) {
  return (
    <th scope="col" aria-label={label}>
      {label}
    </th>
  );
}

/** One row across all columns that says what the table shows instead of rows. */
export function TableMessage({ columns, children }: { columns: number; children: ReactNode }) {
  return (
    <tr className="table-message-row">
      <td colSpan={columns} className="cell-secondary table-message">
        {children}
      </td>
    </tr>
  );
}

/** The table's first load failed and nothing is shown: say so and offer to load again. */
export function TableLoadFailed({ columns, onRetry }: { columns: number; onRetry: () => void }) {
  return (
    <TableMessage columns={columns}>
      <div className="table-message-line">
        <div>{LOAD_FAILED_TEXT}</div>
        <Button size="sm" variant="outline" onClick={onRetry}>
          {RETRY_LABEL}
        </Button>
      </div>
    </TableMessage>
  );
}
