import type { SyncView } from "../records";
import type { BadgeVariant } from "../../kit";

export type BannerLine =
  | { kind: "offline"; text: string }
  | { kind: "stuck"; text: string; conflicts: number }
  | { kind: "unreadable"; text: string; conflicts: number }
  | { kind: "conflict"; conflicts: number }
  | { kind: "pending"; text: string }
  | { kind: "none" };

/** "14:05": the time of day of an ISO time stamp, in local time. */
export function lastSyncTime(iso: string): string {
  return new Date(iso).toLocaleTimeString("zh-CN", {
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
}

/**
 * The banner's line: the first condition that holds wins. The stuck alert
 * carries the conflict count too, because it outranks the conflict line for
 * as long as a stuck edit stays, and conflicts must still be reachable.
 */
export function bannerLine(view: SyncView): BannerLine {
  if (!view.online) {
    return {
      kind: "offline",
      text: `当前网络不可用，您的修改已安全暂存在本机（${view.pendingCount} 条待同步）。网络恢复后将自动同步。`,
    };
  }
  if (view.stuckCount > 0) {
    return {
      kind: "stuck",
      text: `有 ${view.stuckCount} 条修改超过 24 小时未同步成功，请检查网络或联系管理员处理。`,
      conflicts: view.conflictOps.length,
    };
  }
  if (view.unreadableCount > 0) {
    return {
      kind: "unreadable",
      text: `有 ${view.unreadableCount} 条暂存在本机的修改无法读取，请联系管理员处理。`,
      conflicts: view.conflictOps.length,
    };
  }
  if (view.conflictOps.length > 0) return { kind: "conflict", conflicts: view.conflictOps.length };
  if (view.pendingCount > 0) {
    const last = view.lastSyncedAt ? `（上次同步 ${lastSyncTime(view.lastSyncedAt)}）` : "";
    return { kind: "pending", text: `${view.pendingCount} 条修改待同步${last}，正在自动重试中。` };
  }
  return { kind: "none" };
}

export function badgeLine(view: SyncView): { variant: BadgeVariant; text: string } {
  if (!view.online) return { variant: "warning", text: `离线 · ${view.pendingCount} 条待同步` };
  if (view.conflictOps.length > 0) {
    return { variant: "destructive", text: `${view.conflictOps.length} 条冲突待处理` };
  }
  if (view.stuckCount > 0) return { variant: "destructive", text: `${view.stuckCount} 条卡死` };
  if (view.pendingCount > 0) return { variant: "warning", text: `同步中 · ${view.pendingCount}` };
  return { variant: "success", text: "已同步" };
}
