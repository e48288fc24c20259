import { useRef, type ReactNode } from "react";
import { useFocusTrap } from "./focusTrap";
import { ToastOutlet } from "./Toast";

export interface SheetProps {
  open: boolean;
  /** Asked with false to close; the sheet stays open until the owner agrees. */
  onOpenChange: (open: boolean) => void;
  /** When false, Escape and the overlay leave the sheet open. */
  dismissable?: boolean;
  /** The id of the panel's title, which names it for assistive technology. */
  "aria-labelledby"?: string;
  /** The id of the text that describes the panel. */
  "aria-describedby"?: string;
  children?: ReactNode;
}

export function Sheet({
  open,
  onOpenChange,
  dismissable = true,
  "aria-labelledby": labelledBy,
  "aria-describedby": describedBy,
  children,
}: SheetProps) {
  const panelRef = useRef<HTMLElement>(null);
  const close = () => onOpenChange(false);
  useFocusTrap(panelRef, open, close, dismissable);
  if (!open) return null;
  return (
    <>
      <div className="sheet-overlay" onClick={dismissable ? close : undefined} />
      <aside
        ref={panelRef}
        className="sheet-content"
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
      >
        {children}
        <ToastOutlet />
      </aside>
    </>
  );
}
