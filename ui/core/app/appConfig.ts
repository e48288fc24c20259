/** Company web domain shown in the sidebar footer; a build-time setting. */
export const COMPANY_DOMAIN = import.meta.env.VITE_VQR_COMPANY_DOMAIN || "qarvel.example";
