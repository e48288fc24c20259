import type { ToastApi } from "../../kit";
import { syncCoordinator } from "../sync";

/**
 * One sync run with its toasts; a run without a baseline tells nothing.
 * `auto`: the banner's timer, which waits while a backoff holds.
 */
export async function runSyncWithToasts(toast: ToastApi, auto = false): Promise<void> {
  let result;
  try {
    result = await (auto ? syncCoordinator.autoSync() : syncCoordinator.runSync());
  } catch {
    return;
  }
  if (result.synced > 0) toast.success(`已同步 ${result.synced} 条修改`);
  if (result.conflicts > 0) toast.error(`有 ${result.conflicts} 条数据需要确认`);
}
