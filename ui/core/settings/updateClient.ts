import { classifyUpdateFailure, type UpdateFailureKind, type UpdateStep } from "./updateFailure";
import {
  shellUpdateService,
  updateSource,
  type DownloadEvent,
  type UpdateService,
} from "./updateService";

export interface UpdateCheckResult {
  available: boolean;
  version?: string;
  /** The failure's own text, for the console; never shown to the agent. */
  error?: string;
  /** With `error`: what went wrong, by what the agent can do about it. */
  failure?: UpdateFailureKind;
}

export interface UpdateInstallResult {
  available: boolean;
  version?: string;
  installed?: true;
  error?: string;
  failure?: UpdateFailureKind;
}

function failed(
  step: UpdateStep,
  err: unknown,
): { available: false; error: string; failure: UpdateFailureKind } {
  const error = failureText(err);
  return { available: false, error, failure: classifyUpdateFailure(step, error) };
}

export const UPDATE_CHECK_DELAY_MS = 5000;

/**
 * The failure's own text: the host rejects with plain strings, the page with
 * errors, some of them (storage) from another realm.
 */
export function failureText(err: unknown): string {
  if (typeof err === "string") return err;
  if (typeof err === "object" && err !== null && "message" in err) {
    const { message } = err as { message: unknown };
    if (typeof message === "string") return message;
  }
  return String(err);
}

/** Asks the update service whether a newer release is offered. Never fails. */
export async function checkForUpdate(
  service: UpdateService = shellUpdateService,
): Promise<UpdateCheckResult> {
  try {
    const offer = await service.check();
    if (!offer) return { available: false };
    void service.release(offer);
    return { available: true, version: offer.version };
  } catch (err) {
    return failed("check", err);
  }
}

/** One silent check after start; an offered release is only noted in the console. */
export function scheduleUpdateCheck(
  service: UpdateService = shellUpdateService,
  delayMs: number = UPDATE_CHECK_DELAY_MS,
): () => void {
  // The system's package manager updates such an installation; the host
  // would only refuse.
  if (updateSource() === "package-manager") return () => undefined;
  const timer = setTimeout(() => {
    void checkForUpdate(service).then((result) => {
      if (result.available)
        console.log("[updater] 发现新版本:", result.version, "（设置面板可手动更新）");
    });
  }, delayMs);
  return () => clearTimeout(timer);
}

/**
 * Turns download events into whole percentages. Without an announced size
 * the chunks cannot be placed, so they yield nothing until "Finished".
 */
export function createProgressMapper(): (event: DownloadEvent) => number | undefined {
  let received = 0;
  let total: number | null = null;
  return (event) => {
    switch (event.event) {
      case "Started": {
        const length = (event.data as { contentLength?: unknown } | undefined)?.contentLength;
        total = typeof length === "number" && Number.isFinite(length) && length > 0 ? length : null;
        return 0;
      }
      case "Progress": {
        const chunk = (event.data as { chunkLength?: unknown } | undefined)?.chunkLength;
        if (typeof chunk === "number" && Number.isFinite(chunk) && chunk > 0) received += chunk;
        if (total === null) return undefined;
        return Math.min(100, Math.round((received / total) * 100));
      }
      case "Finished":
        return 100;
      default:
        return undefined;
    }
  };
}

/** Checks, downloads and installs an offered release. Never fails; never restarts. */
export async function downloadAndInstallUpdate(
  onProgress?: (percent: number) => void,
  service: UpdateService = shellUpdateService,
): Promise<UpdateInstallResult> {
  const held: unknown[] = [];
  let step: UpdateStep = "check";
  try {
    const offer = await service.check();
    if (!offer) return { available: false };
    held.push(offer);
    step = "download";
    const toPercent = createProgressMapper();
    let finishedSeen = false;
    const downloaded = await service.download(offer, (event) => {
      if (event.event === "Finished") finishedSeen = true;
      const percent = toPercent(event);
      if (onProgress && percent !== undefined) onProgress(percent);
    });
    held.push(downloaded);
    // A completed download always ends on 100, also when its "Finished"
    // event was lost on the way to the page.
    if (!finishedSeen && onProgress) onProgress(100);
    step = "install";
    await service.install(offer, downloaded);
    return { available: true, version: offer.version, installed: true };
  } catch (err) {
    return failed(step, err);
  } finally {
    void service.release(...held);
  }
}
