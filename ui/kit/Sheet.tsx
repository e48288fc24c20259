import { useRef, type ReactNode } from "react";
import { useFocusTrap } from "./focusTrap";

export interface SheetProps {
  open: boolean;
  /** Asked with false to close; the sheet stays open until the owner agrees. */
  onOpenChange: (open: boolean) => void;
  /** When false, Escape and the overlay leave the sheet open. */
  dismissable?: boolean;
  children?: ReactNode;
}

export function Sheet({ open, onOpenChange, dismissable = true, children }: SheetProps) {
  const panelRef = useRef<HTMLElement>(null);
  const close = () => onOpenChange(false);
  useFocusTrap(panelRef, open, close, dismissable);
  if (!open) return null;
  return (
    <>
      <div className="sheet-overlay" onClick={dismissable ? close : undefined} />
      <aside ref={panelRef} className="sheet-content" role="dialog" aria-modal="true" tabIndex={-1}>
        {children}
      </aside>
    </>
  );
}
