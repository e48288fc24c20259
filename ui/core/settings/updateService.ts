import { currentShell, installFacts, type VqrShellInterface } from "../shell";

/** One download event of the shell's update service. */
export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished" }
  | { event: string; data?: unknown };

/** An offered update, held by the service until it is released. */
export interface UpdateOffer {
  version: string;
}

/** What the update client needs of the desktop shell's update service. */
export interface UpdateService {
  check(): Promise<UpdateOffer | null>;
  /** Resolves with the verified package once all of its events were delivered. */
  download(offer: UpdateOffer, onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  install(offer: UpdateOffer, downloaded: unknown): Promise<void>;
  /** Frees the host's handles; never fails. */
  release(...held: unknown[]): Promise<void>;
}

export const NO_UPDATE_SERVICE_TEXT = "更新服务仅在桌面应用中可用";

/** Who updates the installed application: itself, or the system's package manager. */
export type UpdateSource = "self" | "package-manager";

/** Who updates this installation, as the host said before the page started. */
export function updateSource(scope: unknown = globalThis): UpdateSource {
  return installFacts(scope).updates ?? "self";
}

interface ShellOffer extends UpdateOffer {
  rid: number;
}

interface ShellPackage {
  bytesRid: number;
}

function requireShell(): VqrShellInterface {
  const shell = currentShell();
  if (!shell) throw new Error(NO_UPDATE_SERVICE_TEXT);
  return shell;
}

function asId(value: unknown, what: string): number {
  if (typeof value !== "number" || !Number.isInteger(value) || value <= 0) {
    throw new Error(`the update service returned no ${what}`);
  }
  return value;
}

function isShellOffer(value: unknown): value is ShellOffer {
  return typeof value === "object" && value !== null && "rid" in value;
}

function isShellPackage(value: unknown): value is ShellPackage {
  return typeof value === "object" && value !== null && "bytesRid" in value;
}

/** The update service of the desktop shell ("plugin:updater|…"). */
export const shellUpdateService: UpdateService = {
  async check() {
    const reply = await requireShell().invoke("plugin:updater|check", {});
    if (reply === null || reply === undefined) return null;
    const offer = reply as { rid?: unknown; version?: unknown };
    const rid = asId(offer.rid, "update handle");
    if (typeof offer.version !== "string") {
      await this.release({ rid, version: "" });
      throw new Error("the update service returned no version");
    }
    return { rid, version: offer.version } satisfies ShellOffer;
  },

  async download(offer, onEvent) {
    const shell = requireShell();
    if (!isShellOffer(offer)) throw new Error("the update was not offered by this service");
    if (!shell.channel || !shell.unchannel)
      throw new Error("the desktop shell has no event channels");
    const channel = shell.channel((message) => onEvent(message as DownloadEvent));
    try {
      const reply = await shell.invoke("plugin:updater|download", {
        rid: offer.rid,
        onEvent: channel,
      });
      return { bytesRid: asId(reply, "download handle") } satisfies ShellPackage;
    } finally {
      // The host queues its events before its reply; let those still in flight arrive.
      await new Promise((resolve) => setTimeout(resolve, 0));
      shell.unchannel(channel);
    }
  },

  async install(offer, downloaded) {
    if (!isShellOffer(offer) || !isShellPackage(downloaded)) {
      throw new Error("the update was not downloaded by this service");
    }
    await requireShell().invoke("plugin:updater|install", {
      updateRid: offer.rid,
      bytesRid: downloaded.bytesRid,
    });
  },

  async release(...held) {
    const shell = currentShell();
    if (!shell) return;
    const rids = held.flatMap((item) =>
      isShellOffer(item) ? [item.rid] : isShellPackage(item) ? [item.bytesRid] : [],
    );
    await Promise.all(
      rids.map((rid) => shell.invoke("plugin:resources|close", { rid }).catch(() => undefined)),
    );
  },
};
