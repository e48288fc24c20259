/**
 * The script interface the desktop shell injects into its own documents, and
 * the one way the UI reaches it.
 */
export interface VqrShellInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a callback for a command's stream of events; returns its id. */
  channel?(callback: (message: unknown) => void): number;
  unchannel?(id: number): void;
}

/**
 * What the host knows of its installation, set before the page's scripts run:
 * the server the machine's administrator named, and who updates the
 * application. Checked by the host; absent outside the desktop shell.
 */
export interface InstallFacts {
  apiOrigin?: string;
  updates?: "self" | "package-manager";
}

declare global {
  interface Window {
    __VQR_SHELL__?: VqrShellInterface;
    __VQR_INSTALL__?: InstallFacts;
  }
}

/** The installation's facts as the host handed them; `scope` is for tests. */
export function installFacts(scope: unknown = globalThis): InstallFacts {
  const facts = (scope as { __VQR_INSTALL__?: unknown }).__VQR_INSTALL__;
  if (typeof facts !== "object" || facts === null) return {};
  const { apiOrigin, updates } = facts as Record<string, unknown>;
  return {
    ...(typeof apiOrigin === "string" && apiOrigin.startsWith("https://") ? { apiOrigin } : {}),
    ...(updates === "self" || updates === "package-manager" ? { updates } : {}),
  };
}

export const SHELL_MISSING_TEXT = "desktop shell interface missing";

/** The shell's interface, or undefined outside the desktop shell. */
export function currentShell(): VqrShellInterface | undefined {
  return typeof window === "undefined" ? undefined : window.__VQR_SHELL__;
}

/** The one test for running inside the desktop shell. */
export function isInShell(): boolean {
  return currentShell() != null;
}

/** Runs a host command; rejects outside the shell. */
export function shellInvoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const shell = currentShell();
  if (!shell) return Promise.reject(new Error(SHELL_MISSING_TEXT));
  return shell.invoke(command, args);
}
