interface ImportMetaEnv {
  /** Server origin every API path is appended to. */
  readonly VITE_VQR_API_BASE_URL?: string;
  /** Company web domain shown in the sidebar footer. */
  readonly VITE_VQR_COMPANY_DOMAIN?: string;
  /** The application's version, shown on the settings screen outside the desktop shell. */
  readonly VITE_VQR_APP_VERSION?: string;
}

/** The version in package.json, for builds that are given none. */
declare const __VQR_UI_VERSION__: string;

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
