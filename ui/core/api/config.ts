import { installFacts } from "../shell";

export interface ApiConfigShape {
  /** Server origin every API path is appended to. */
  baseUrl: string;
}

/** The local development server; release builds set their own origin at build time. */
export const DEFAULT_API_BASE_URL = "http://127.0.0.1:8080";

export const ApiConfig: ApiConfigShape = {
  // The server the machine's administrator named wins over the build's.
  baseUrl:
    installFacts().apiOrigin ?? (import.meta.env.VITE_VQR_API_BASE_URL || DEFAULT_API_BASE_URL),
};
