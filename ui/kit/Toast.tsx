import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";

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

/** The interface of the nearest enclosing `ToastCenter`. */
export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used inside ToastCenter");
  return api;
}

export function ToastCenter({ children }: { children?: ReactNode }) {
  const [notices, setNotices] = useState<ToastNotice[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setNotices((list) => list.filter((notice) => notice.id !== id));
  }, []);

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

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="toast-viewport" role="region" aria-label={TOAST_REGION_LABEL}>
        {notices.map((notice) => (
          <div
            key={notice.id}
            className="toast-item"
            data-tone={notice.tone}
            // A failure interrupts what a screen reader is saying; other notices wait their turn.
            role={notice.tone === "danger" ? "alert" : "status"}
            aria-live={notice.tone === "danger" ? "assertive" : "polite"}
            aria-atomic="true"
          >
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
        ))}
      </div>
    </ToastContext.Provider>
  );
}
