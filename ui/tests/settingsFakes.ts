import { vi } from "vitest";

export interface FakeUpdaterOptions {
  /** The offered version, or null for none. */
  offer: string | null;
  /** Events sent on the page's channel during the download. */
  events?: unknown[];
  checkError?: string;
  downloadError?: string;
  installError?: string;
  /** Holds the download's reply until the test releases it. */
  downloadGate?: Promise<void>;
}

/**
 * The desktop shell's page interface with an updater behind it: handles,
 * event channels and "plugin:resources|close", as the host offers them.
 */
export function installFakeShell(options: FakeUpdaterOptions) {
  const channels = new Map<number, (message: unknown) => void>();
  let nextChannel = 1;
  const open = new Set<number>();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    switch (command) {
      case "plugin:updater|check":
        if (options.checkError) throw options.checkError;
        if (options.offer === null) return null;
        open.add(1);
        return { rid: 1, currentVersion: "0.1.1", version: options.offer, date: null, body: null };
      case "plugin:updater|download": {
        const deliver = channels.get(args.onEvent as number);
        for (const event of options.events ?? []) deliver?.(event);
        if (options.downloadGate) await options.downloadGate;
        if (options.downloadError) throw options.downloadError;
        open.add(2);
        return 2;
      }
      case "plugin:updater|install":
        if (options.installError) throw options.installError;
        return null;
      case "plugin:resources|close":
        if (!open.delete(args.rid as number)) throw `resource id ${String(args.rid)} is invalid`;
        return null;
      default:
        throw `unknown command ${command}`;
    }
  });
  window.__VQR_SHELL__ = Object.assign(
    {
      invoke,
      channel(callback: (message: unknown) => void) {
        const id = nextChannel++;
        channels.set(id, callback);
        return id;
      },
      unchannel(id: number) {
        channels.delete(id);
      },
    },
    {},
  );
  return { calls, channels, open, commands: () => calls.map((c) => c.command) };
}

/** "Started" with `total`, then chunks of `chunk` bytes, then "Finished". */
export function downloadEvents(total: number | null, chunks: number[]): unknown[] {
  return [
    { event: "Started", data: { contentLength: total } },
    ...chunks.map((chunkLength) => ({ event: "Progress", data: { chunkLength } })),
    { event: "Finished" },
  ];
}

/** A promise that stays pending until the test opens it. */
export function deferredGate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { promise, open };
}
