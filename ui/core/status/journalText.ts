import type { JournalEvent } from "../sync";

const CHOICES: Record<string, string> = { local: "以本地为准", server: "以服务器为准" };

export const FAILURE_CLASS_TEXT: Record<string, string> = {
  unreachable: "服务器不可达",
  refused: "服务器拒绝",
  gone: "服务器上已删除",
  unauthorized: "登录已过期",
};

function count(value: unknown): number {
  if (Array.isArray(value)) return value.length;
  return typeof value === "number" ? value : 0;
}

function failureText(failure: unknown): string {
  const f = failure as { class?: unknown; reason?: unknown } | null;
  const kind = typeof f?.class === "string" ? (FAILURE_CLASS_TEXT[f.class] ?? f.class) : "失败";
  return typeof f?.reason === "string" && f.reason !== "" ? `${kind}：${f.reason}` : kind;
}

/** One journal event in the agent's words: "同步：提交 20 条，冲突 0 条，失败 1 条（服务器不可达：…）". */
export function journalText(event: JournalEvent): string {
  const d = event.detail ?? {};
  const id = typeof d.id === "string" ? ` · ${d.id}` : "";
  switch (event.event) {
    case "run": {
      const failures = Array.isArray(d.failures) ? d.failures : [];
      const why = failures.length > 0 ? `（${failures.map(failureText).join("；")}）` : "";
      return `同步：提交 ${count(d.committed)} 条，冲突 ${count(d.conflicts)} 条，失败 ${count(d.failures)} 条${why}`;
    }
    case "conflict_choice":
      return `处理冲突：${CHOICES[String(d.choice)] ?? String(d.choice)}${id}${d.outcome === "done" ? "" : "（未完成）"}`;
    case "discard":
      return `放弃修改${id}${d.outcome === "done" ? "" : "（未完成）"}`;
    case "retry":
      return `重试${id}`;
    default:
      return event.event;
  }
}
