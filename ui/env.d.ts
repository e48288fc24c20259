interface ImportMetaEnv {
  /** Server origin every API path is appended to. */
  readonly VITE_VQR_API_BASE_URL?: string;
  /** Company web domain shown in the sidebar footer. */
  readonly VITE_VQR_COMPANY_DOMAIN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
