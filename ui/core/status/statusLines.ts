import type { SyncView } from "../records";
import type { BadgeVariant } from "../../kit";

export type BannerLine =
  | { kind: "offline"; text: string }
  | { kind: "stuck"; text: string; conflicts: number; pending: string | null }
  | { kind: "unreadable"; text: string; conflicts: number; pending: string | null }
  | { kind: "unread"; text: string }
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

/** "14:05:09": the time of day of a moment in ms, in local time, to the second. */
export function retryTime(ms: number): string {
  return new Date(ms).toLocaleTimeString("zh-CN", {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
  });
}

/**
 * "2 条修改待同步（上次同步 14:05），正在自动重试中。", with "，下次重试 14:05:09"
 * after the count while automatic runs back off; null when nothing is pending.
 */
function pendingText(view: SyncView, now: number): string | null {
  if (view.pendingCount === 0) return null;
  const last = view.lastSyncedAt ? `（上次同步 ${lastSyncTime(view.lastSyncedAt)}）` : "";
  const next = view.retryAt && view.retryAt > now ? `，下次重试 ${retryTime(view.retryAt)}` : "";
  return `${view.pendingCount} 条修改待同步${last}${next}，正在自动重试中。`;
}

/** "有 1 条修改需要处理：服务器拒绝了此修改：字段「note」过长。可修改后重试，或丢弃。" */
function attentionText(view: SyncView): string {
  const reasons = [...new Set((view.attentionOps ?? []).map((op) => op.reason).filter(Boolean))];
  const why = reasons.length > 0 ? `服务器拒绝了此修改：${reasons.join("；")}。` : "";
  return `有 ${view.stuckCount} 条修改需要处理：${why}可修改后重试，或丢弃这条修改。`;
}

/**
 * The banner's line: the first condition that holds wins. The stuck and
 * unreadable alerts carry the conflict count and the pending text too,
 * because they outrank those lines for as long as they stay, and conflicts
 * and pending edits must still be shown and reachable.
 */
export function bannerLine(view: SyncView, now: number = Date.now()): BannerLine {
  if (!view.online) {
    return {
      kind: "offline",
      text: `当前网络不可用，您的修改已安全暂存在本机（${view.pendingCount} 条待同步）。网络恢复后将自动同步。`,
    };
  }
  if (view.outboxUnread) {
    return {
      kind: "unread",
      text: "本机暂存库未能读取，暂存的修改暂无法显示和同步，请稍后重试或联系管理员。",
    };
  }
  if (view.stuckCount > 0) {
    return {
      kind: "stuck",
      text: attentionText(view),
      conflicts: view.conflictOps.length,
      pending: pendingText(view, now),
    };
  }
  if (view.unreadableCount > 0) {
    return {
      kind: "unreadable",
      text: `有 ${view.unreadableCount} 条暂存在本机的修改无法读取，请联系管理员处理。`,
      conflicts: view.conflictOps.length,
      pending: pendingText(view, now),
    };
  }
  if (view.conflictOps.length > 0) return { kind: "conflict", conflicts: view.conflictOps.length };
  const pending = pendingText(view, now);
  return pending ? { kind: "pending", text: pending } : { kind: "none" };
}

export function badgeLine(view: SyncView): { variant: BadgeVariant; text: string } {
  if (!view.online) return { variant: "warning", text: `离线 · ${view.pendingCount} 条待同步` };
  if (view.conflictOps.length > 0) {
    return { variant: "destructive", text: `${view.conflictOps.length} 条冲突待处理` };
  }
  if (view.outboxUnread) return { variant: "destructive", text: "暂存库未能读取" };
  if (view.stuckCount > 0) {
    return { variant: "destructive", text: `${view.stuckCount} 条需要处理` };
  }
  // The banner reports these too; the badge must not read "synced" meanwhile.
  if (view.unreadableCount > 0) {
    return { variant: "destructive", text: `${view.unreadableCount} 条无法读取` };
  }
  if (view.pendingCount > 0) return { variant: "warning", text: `同步中 · ${view.pendingCount}` };
  return { variant: "success", text: "已同步" };
}
