import { useRef, type ComponentProps, type ReactNode } from "react";
import { joinClassNames } from "./classNames";
import { useFocusTrap } from "./focusTrap";

export interface DialogProps {
  open: boolean;
  /** Asked with false to close; the dialog stays open until the owner agrees. */
  onOpenChange: (open: boolean) => void;
  className?: string;
  /** When false, Escape and the overlay leave the dialog open. */
  dismissable?: boolean;
  children?: ReactNode;
}

export function Dialog({
  open,
  onOpenChange,
  className,
  dismissable = true,
  children,
}: DialogProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  const close = () => onOpenChange(false);
  useFocusTrap(panelRef, open, close, dismissable);
  if (!open) return null;
  return (
    <>
      <div className="dialog-overlay" onClick={dismissable ? close : undefined} />
      <div
        ref={panelRef}
        className={joinClassNames("dialog-content", className)}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
      >
        {children}
      </div>
    </>
  );
}

export function DialogHeader({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={joinClassNames(className) || undefined} />;
}

export function DialogTitle({ className, ...rest }: ComponentProps<"h2">) {
  return <h2 {...rest} className={joinClassNames("dialog-title", className)} />;
}

export function DialogDescription({ className, ...rest }: ComponentProps<"p">) {
  return <p {...rest} className={joinClassNames("dialog-description", className)} />;
}

export function DialogFooter({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={joinClassNames("dialog-footer", className)} />;
}
