import { UPDATE_FAILURE_TEXTS, downloadAndInstallUpdate } from "../../core/settings";
import type { ToastApi } from "../../kit";

type Listener = () => void;

let running = false;
const listeners = new Set<Listener>();

function setRunning(flag: boolean): void {
  running = flag;
  for (const listener of listeners) listener();
}

/** Whether an update run is under way; it outlives the screen that started it. */
export function isUpdateRunning(): boolean {
  return running;
}

export function subscribeUpdateRun(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * A real download reports every chunk it receives, hundreds of times within
 * a second, and a toast per report buried the outcome's toast under a column
 * of near-identical ones. Only the first report and the first to reach each
 * further tenth (10%, 20%, …, 100%) are shown; the download's closing 100
 * thus always shows, once.
 */
function progressToasts(show: (percent: number) => void): (percent: number) => void {
  let shownStep = -1;
  return (percent) => {
    const step = Math.floor(percent / 10);
    if (step <= shownStep) return;
    shownStep = step;
    show(percent);
  };
}

/**
 * Downloads and installs an offered release with its progress and outcome as
 * toasts. A second call while one runs does nothing.
 */
export async function runUpdateWithToasts(toast: ToastApi): Promise<void> {
  if (running) return;
  setRunning(true);
  try {
    const result = await downloadAndInstallUpdate(
      progressToasts((percent) => toast.success(`更新下载中… ${percent}%`)),
    );
    if (result.available && result.installed) {
      toast.success(`已安装新版本 ${result.version ?? ""}，请重启应用`);
    } else if (result.error !== undefined) {
      // The agent reads what to do; the updater's own words go to the console.
      console.warn("[updater] 更新失败:", result.error);
      toast.error(`更新检查失败：${UPDATE_FAILURE_TEXTS[result.failure ?? "check"]}`);
    } else {
      toast.success("当前已是最新版本");
    }
  } finally {
    setRunning(false);
  }
}
