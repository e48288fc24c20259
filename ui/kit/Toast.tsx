import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { moveFocusOutOf } from "./focusRescue";

export type ToastTone = "neutral" | "success" | "warning" | "danger";

export interface ToastAction {
  label: string;
  onClick?: () => void;
}

export interface ToastOptions {
  tone?: ToastTone;
  durationMs?: number;
  action?: ToastAction;
}

export interface ToastNotice {
  id: number;
  message: string;
  tone: ToastTone;
  durationMs: number;
  action?: ToastAction;
}

/** One fixed object per centre: screens key their first load on its identity. */
export interface ToastApi {
  push(message: string, options?: ToastOptions): void;
  success(message: string): void;
  error(message: string): void;
}

export const DEFAULT_TOAST_DURATION_MS = 2600;
export const TOAST_REGION_LABEL = "通知";

const ToastContext = createContext<ToastApi | null>(null);

/** Where an open modal panel offers to hold the notices. */
type AddOutlet = (element: HTMLElement) => () => void;
const ToastOutletContext = createContext<AddOutlet | null>(null);

/**
 * Placed in a modal panel (`aria-modal`), which hides everything outside it
 * from assistive technology and the keyboard: while the panel is open, the
 * notices and their live region are moved into it.
 */
export function ToastOutlet() {
  const addOutlet = useContext(ToastOutletContext);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!addOutlet || !element) return undefined;
    return addOutlet(element);
  }, [addOutlet]);
  return <div ref={ref} className="toast-outlet" />;
}

/**
 * The centre's viewport is its one live region: made empty, before any notice,
 * and kept for the centre's life, so that screen readers read every notice put
 * in it. It is moved, not made anew, when a modal panel opens or closes.
 */
function createViewport(): HTMLElement {
  const viewport = document.createElement("div");
  viewport.className = "toast-viewport";
  viewport.setAttribute("role", "region");
  viewport.setAttribute("aria-label", TOAST_REGION_LABEL);
  viewport.setAttribute("aria-live", "polite");
  return viewport;
}

/** The interface of the nearest enclosing `ToastCenter`. */
export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used inside ToastCenter");
  return api;
}

export function ToastCenter({ children }: { children?: ReactNode }) {
  const [notices, setNotices] = useState<ToastNotice[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const [outlets, setOutlets] = useState<HTMLElement[]>([]);
  const home = useRef<HTMLDivElement>(null);
  // Made after the first render, which must match the prerendered markup.
  const [viewport, setViewport] = useState<HTMLElement | null>(null);
  const viewportRef = useRef<HTMLElement | null>(null);
  viewportRef.current = viewport;

  const dismiss = useCallback((id: number) => {
    // A notice that goes while the agent's focus is on its button (tabbed
    // to, or pressed) would drop the focus to the page body; it goes to the
    // control before the notice instead, inside the open panel if any.
    const item = viewportRef.current?.querySelector<HTMLElement>(`[data-toast-id="${id}"]`);
    if (item) {
      moveFocusOutOf(item, item.closest<HTMLElement>('[aria-modal="true"]') ?? document.body);
    }
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setNotices((list) => list.filter((notice) => notice.id !== id));
  }, []);

  const addOutlet = useCallback<AddOutlet>((element) => {
    setOutlets((list) => [...list, element]);
    return () => setOutlets((list) => list.filter((outlet) => outlet !== element));
  }, []);
  const outlet = outlets.at(-1) ?? null;

  useLayoutEffect(() => {
    const made = createViewport();
    setViewport(made);
    return () => made.remove();
  }, []);

  useLayoutEffect(() => {
    const target = outlet ?? home.current;
    if (viewport && target && viewport.parentElement !== target) target.append(viewport);
  }, [viewport, outlet]);

  const api = useMemo<ToastApi>(() => {
    const push = (message: string, options: ToastOptions = {}) => {
      const notice: ToastNotice = {
        id: Date.now() + Math.random(),
        message,
        tone: options.tone ?? "neutral",
        durationMs: options.durationMs ?? DEFAULT_TOAST_DURATION_MS,
        action: options.action,
      };
      setNotices((list) => [...list, notice]);
      timers.current.set(
        notice.id,
        setTimeout(() => dismiss(notice.id), notice.durationMs),
      );
    };
    return {
      push,
      success: (message) => push(message, { tone: "success" }),
      error: (message) => push(message, { tone: "danger" }),
    };
  }, [dismiss]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach((timer) => clearTimeout(timer));
      pending.clear();
    };
  }, []);

  // The notices are added to the live region that is already there, so they
  // are read out; the region sits where the keyboard can reach their buttons:
  // in the open modal panel when there is one.
  const items = notices.map((notice) => (
    <div key={notice.id} className="toast-item" data-tone={notice.tone} data-toast-id={notice.id}>
      <span className="toast-message">{notice.message}</span>
      {notice.action && (
        <button
          type="button"
          className="toast-action"
          onClick={() => {
            notice.action?.onClick?.();
            dismiss(notice.id);
          }}
        >
          {notice.action.label}
        </button>
      )}
      <button
        type="button"
        className="toast-close"
        aria-label="关闭"
        onClick={() => dismiss(notice.id)}
      >
        ×
      </button>
    </div>
  ));

  return (
    <ToastContext.Provider value={api}>
      <ToastOutletContext.Provider value={addOutlet}>{children}</ToastOutletContext.Provider>
      <div ref={home} className="toast-home" />
      {viewport && createPortal(items, viewport)}
    </ToastContext.Provider>
  );
}
