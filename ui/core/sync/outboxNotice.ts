/** The window event by which the bridge says that the host set a damaged outbox aside. */
export const OUTBOX_SET_ASIDE_EVENT = "vqr:outbox-set-aside";

/** What the host's "sync_init" reports when it found the outbox file damaged. */
export interface OutboxSetAside {
  setAside: string;
  salvaged: number;
  complete: boolean;
}

/** The host's report from a "sync_init" reply, or null when it set nothing aside. */
export function readSetAside(reply: unknown): OutboxSetAside | null {
  if (typeof reply !== "object" || reply === null) return null;
  const r = reply as Record<string, unknown>;
  if (typeof r.setAside !== "string" || r.setAside === "") return null;
  return {
    setAside: r.setAside,
    salvaged: typeof r.salvaged === "number" ? r.salvaged : 0,
    complete: r.complete === true,
  };
}

export function outboxSetAsideText(notice: OutboxSetAside): string {
  const rest = notice.complete ? "" : "，其余内容无法读取";
  return `本机暂存文件已损坏，原文件已另存为 ${notice.setAside}；可读取的 ${notice.salvaged} 条待同步修改已转入新文件${rest}`;
}
