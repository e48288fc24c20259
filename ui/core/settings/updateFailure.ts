import { NO_UPDATE_SERVICE_TEXT } from "./updateService";

/** The step of an update run that failed. */
export type UpdateStep = "check" | "download" | "install";

/**
 * What went wrong, by what the agent can do about it. The host reports a
 * failure as text only; the step that failed is known here, and the few texts
 * the updater fixes for itself tell the rest apart.
 */
export type UpdateFailureKind =
  | "no-service"
  | "package-manager"
  | "not-configured"
  | "check"
  | "download"
  | "untrusted"
  | "denied"
  | "install";

export const UPDATE_FAILURE_TEXTS: Record<UpdateFailureKind, string> = {
  "no-service": "更新服务仅在桌面应用中可用，请在桌面应用中检查更新。",
  "package-manager": "本机的工作台由系统的软件包管理器更新，请通过系统更新（例如 apt）获取新版本。",
  "not-configured": "此版本没有可用的更新来源，无法在线更新，请联系管理员获取新版本。",
  check: "无法获取更新信息，请检查网络后重试；如仍失败，请联系管理员。",
  download: "新版本下载失败，请检查网络后重试。",
  untrusted: "新版本未通过签名校验，已停止更新，当前版本保持不变，请联系管理员。",
  denied: "未获得管理员授权，新版本未安装；如需更新，请重试并在系统弹出的窗口中授权。",
  install: "新版本未能安装，当前版本保持不变；请稍后重试，如仍失败请联系管理员。",
};

export function classifyUpdateFailure(step: UpdateStep, text: string): UpdateFailureKind {
  if (text === NO_UPDATE_SERVICE_TEXT) return "no-service";
  if (/package manager/i.test(text)) return "package-manager";
  if (/public key could not be decoded|must use a secure protocol/i.test(text))
    return "not-configured";
  if (step !== "check" && /sign/i.test(text)) return "untrusted";
  if (step === "install" && /authentication failed or was cancelled/i.test(text)) return "denied";
  return step;
}
