import {
  Button,
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../kit";
import { LOG_OUT_LABEL } from "./ShellFrame";

export function logOutQuestion(unsynced: number): string {
  return `还有 ${unsynced} 条修改尚未同步，退出后将在您下次登录时继续同步。仍要退出？`;
}

export interface LogOutConfirmProps {
  /** The agent's edits not yet on the server; the dialog is open while this is set. */
  unsynced: number | null;
  onCancel: () => void;
  onConfirm: () => void;
}

/** Asked before a log-out that leaves edits behind; staying is the first choice. */
export function LogOutConfirm({ unsynced, onCancel, onConfirm }: LogOutConfirmProps) {
  return (
    <Dialog
      open={unsynced !== null}
      onOpenChange={(open) => {
        if (!open) onCancel();
      }}
    >
      <DialogHeader>
        <DialogTitle>{LOG_OUT_LABEL}</DialogTitle>
        <DialogDescription>{logOutQuestion(unsynced ?? 0)}</DialogDescription>
      </DialogHeader>
      <DialogFooter>
        <Button variant="outline" onClick={onCancel}>
          取消
        </Button>
        <Button onClick={onConfirm}>{LOG_OUT_LABEL}</Button>
      </DialogFooter>
    </Dialog>
  );
}
