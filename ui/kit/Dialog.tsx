import {
  createContext,
  useContext,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentProps,
  type ReactNode,
} from "react";
import { joinClassNames } from "./classNames";
import { useFocusTrap } from "./focusTrap";
import { ToastOutlet } from "./Toast";

export interface DialogProps {
  open: boolean;
  /** Asked with false to close; the dialog stays open until the owner agrees. */
  onOpenChange: (open: boolean) => void;
  className?: string;
  /** When false, Escape and the overlay leave the dialog open. */
  dismissable?: boolean;
  children?: ReactNode;
}

interface DialogParts {
  titleId: string;
  descriptionId: string;
  setHasTitle: (present: boolean) => void;
  setHasDescription: (present: boolean) => void;
}

// A screen reader names the panel after its title and reads its description;
// the panel points at them only while they are drawn, so no reference dangles.
const DialogPartsContext = createContext<DialogParts | null>(null);

function usePartPresence(set: ((present: boolean) => void) | undefined): void {
  useLayoutEffect(() => {
    if (!set) return;
    set(true);
    return () => set(false);
  }, [set]);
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
  const titleId = useId();
  const descriptionId = useId();
  const [hasTitle, setHasTitle] = useState(false);
  const [hasDescription, setHasDescription] = useState(false);
  useFocusTrap(panelRef, open, close, dismissable);
  if (!open) return null;
  return (
    <DialogPartsContext.Provider value={{ titleId, descriptionId, setHasTitle, setHasDescription }}>
      <div className="dialog-overlay" onClick={dismissable ? close : undefined} />
      <div
        ref={panelRef}
        className={joinClassNames("dialog-content", className)}
        role="dialog"
        aria-modal="true"
        aria-labelledby={hasTitle ? titleId : undefined}
        aria-describedby={hasDescription ? descriptionId : undefined}
        tabIndex={-1}
      >
        {children}
        <ToastOutlet />
      </div>
    </DialogPartsContext.Provider>
  );
}

export function DialogHeader({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={joinClassNames(className) || undefined} />;
}

export function DialogTitle({ className, ...rest }: ComponentProps<"h2">) {
  const parts = useContext(DialogPartsContext);
  usePartPresence(parts?.setHasTitle);
  return <h2 id={parts?.titleId} {...rest} className={joinClassNames("dialog-title", className)} />;
}

export function DialogDescription({ className, ...rest }: ComponentProps<"p">) {
  const parts = useContext(DialogPartsContext);
  usePartPresence(parts?.setHasDescription);
  return (
    <p
      id={parts?.descriptionId}
      {...rest}
      className={joinClassNames("dialog-description", className)}
    />
  );
}

export function DialogFooter({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={joinClassNames("dialog-footer", className)} />;
}
