import type { SyncView } from "../records";
import type { BadgeVariant } from "../../kit";

export type BannerLine =
  | { kind: "offline"; text: string }
  | { kind: "stuck"; text: string; conflicts: number; pending: string | null }
  | { kind: "unreadable"; text: string; conflicts: number; pending: string | null }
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

/** "2 条修改待同步（上次同步 14:05），正在自动重试中。", or null when nothing is pending. */
function pendingText(view: SyncView): string | null {
  if (view.pendingCount === 0) return null;
  const last = view.lastSyncedAt ? `（上次同步 ${lastSyncTime(view.lastSyncedAt)}）` : "";
  return `${view.pendingCount} 条修改待同步${last}，正在自动重试中。`;
}

/**
 * The banner's line: the first condition that holds wins. The stuck and
 * unreadable alerts carry the conflict count and the pending text too,
 * because they outrank those lines for as long as they stay, and conflicts
 * and pending edits must still be shown and reachable.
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
      pending: pendingText(view),
    };
  }
  if (view.unreadableCount > 0) {
    return {
      kind: "unreadable",
      text: `有 ${view.unreadableCount} 条暂存在本机的修改无法读取，请联系管理员处理。`,
      conflicts: view.conflictOps.length,
      pending: pendingText(view),
    };
  }
  if (view.conflictOps.length > 0) return { kind: "conflict", conflicts: view.conflictOps.length };
  const pending = pendingText(view);
  return pending ? { kind: "pending", text: pending } : { kind: "none" };
}

export function badgeLine(view: SyncView): { variant: BadgeVariant; text: string } {
  if (!view.online) return { variant: "warning", text: `离线 · ${view.pendingCount} 条待同步` };
  if (view.conflictOps.length > 0) {
    return { variant: "destructive", text: `${view.conflictOps.length} 条冲突待处理` };
  }
  if (view.stuckCount > 0) return { variant: "destructive", text: `${view.stuckCount} 条卡死` };
  // The banner reports these too; the badge must not read "synced" meanwhile.
  if (view.unreadableCount > 0) {
    return { variant: "destructive", text: `${view.unreadableCount} 条无法读取` };
  }
  if (view.pendingCount > 0) return { variant: "warning", text: `同步中 · ${view.pendingCount}` };
  return { variant: "success", text: "已同步" };
}
