import { useEffect } from "react";
import { UNAUTHORIZED_EVENT } from "../api/transport";
import { useToast } from "../../kit/Toast";

export const SESSION_EXPIRED_TEXT = "登录已过期，请重新登录";

/**
 * Tells the agent why the login screen came back after a 401: their typed
 * and queued edits are kept in the outbox for their next login.
 */
export function SessionExpiredNotice() {
  const toast = useToast();
  useEffect(() => {
    const show = () => toast.push(SESSION_EXPIRED_TEXT, { tone: "warning" });
    window.addEventListener(UNAUTHORIZED_EVENT, show);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, show);
  }, [toast]);
  return null;
}
