export interface ApiConfigShape {
  /** Server origin every API path is appended to. */
  baseUrl: string;
}

/** The local development server; release builds set their own origin at build time. */
export const DEFAULT_API_BASE_URL = "http://127.0.0.1:8080";

export const ApiConfig: ApiConfigShape = {
  baseUrl: import.meta.env.VITE_VQR_API_BASE_URL || DEFAULT_API_BASE_URL,
};
