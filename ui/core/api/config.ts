export interface ApiConfigShape {
  /** Server origin every API path is appended to. */
  baseUrl: string;
}

/** The local development server; release builds set their own origin at build time. */
export const DEFAULT_API_BASE_URL = "http://127.0.0.1:8080";

/**
 * The server the machine's administrator named for this installation, which
 * the desktop shell hands to its own documents; the host has checked it and
 * admits exactly that origin.
 */
export function installApiOrigin(scope: unknown = globalThis): string | undefined {
  const install = (scope as { __VQR_INSTALL__?: { apiOrigin?: unknown } }).__VQR_INSTALL__;
  const origin = install?.apiOrigin;
  return typeof origin === "string" && origin.startsWith("https://") ? origin : undefined;
}

export const ApiConfig: ApiConfigShape = {
  baseUrl: installApiOrigin() ?? (import.meta.env.VITE_VQR_API_BASE_URL || DEFAULT_API_BASE_URL),
};
