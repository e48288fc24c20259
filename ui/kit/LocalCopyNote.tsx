import { joinClassNames } from "./classNames";

const pad = (n: number) => String(n).padStart(2, "0");

/** "MM-DD HH:mm" in the machine's own time zone. */
export function formatCopyTime(takenAt: number): string {
  const at = new Date(takenAt);
  return `${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

export function localCopyText(takenAt: number): string {
  return `数据更新于 ${formatCopyTime(takenAt)}（本机副本）`;
}

export interface LocalCopyNoteProps {
  /** When the copy shown was taken, in milliseconds since the epoch. */
  takenAt: number;
  className?: string;
}

/** The one line a screen shows over data from the agent's local copy instead of the server. */
export function LocalCopyNote({ takenAt, className }: LocalCopyNoteProps) {
  return (
    <p className={joinClassNames("cell-secondary", className)} data-local-copy="">
      {localCopyText(takenAt)}
    </p>
  );
}
