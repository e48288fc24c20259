import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { firstScreenPrerender } from "./tooling/firstScreen.ts";

const packageVersion: string = JSON.parse(
  readFileSync(new URL("./package.json", import.meta.url), "utf8"),
).version;

// The desktop host embeds exactly these files: the document (which carries the
// prerendered login form, tooling/firstScreen.ts), its boot script, the login
// form's module and style sheet (all the document loads), the workbench's module and
// style sheet (core/app/Workbench.tsx, fetched after the first paint), the
// fetch bridge, one module per screen and the shared Card. The bridge is a
// separate chunk so the page never loads it in a plain browser; it keeps the
// generic "index" name the host's asset table expects. Code that only the
// screens share (kit/Card.tsx, core/query/) forms the one shared chunk,
// named after the Card it carries; all else the workbench and the screens use
// comes from the workbench module or the first one.
const BRIDGE_MODULE = /[\\/]core[\\/]api[\\/]shellFetch\.ts$/;

export default defineConfig({
  plugins: [react(), firstScreenPrerender()],
  base: "./",
  define: { __VQR_UI_VERSION__: JSON.stringify(packageVersion) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        chunkFileNames: (chunk) => {
          if (chunk.moduleIds.some((id) => BRIDGE_MODULE.test(id))) return "assets/index-[hash].js";
          if (chunk.isDynamicEntry) return "assets/[name]-[hash].js";
          return "assets/Card-[hash].js";
        },
      },
    },
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
});
