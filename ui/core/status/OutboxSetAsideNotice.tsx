import { useEffect } from "react";
import { useToast } from "../../kit/Toast";
import {
  OUTBOX_SET_ASIDE_EVENT,
  outboxSetAsideText,
  type OutboxSetAside,
} from "../sync/outboxNotice";

/** Long enough to read a file's path. */
export const OUTBOX_SET_ASIDE_TOAST_MS = 15_000;

/** Tells the agent, in a toast, where the host put a damaged outbox file. */
export function OutboxSetAsideNotice() {
  const toast = useToast();
  useEffect(() => {
    const show = (event: Event) => {
      const notice = (event as CustomEvent<OutboxSetAside>).detail;
      toast.push(outboxSetAsideText(notice), {
        tone: "warning",
        durationMs: OUTBOX_SET_ASIDE_TOAST_MS,
      });
    };
    window.addEventListener(OUTBOX_SET_ASIDE_EVENT, show);
    return () => window.removeEventListener(OUTBOX_SET_ASIDE_EVENT, show);
  }, [toast]);
  return null;
}
