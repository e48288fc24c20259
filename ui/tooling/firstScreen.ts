import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer, transformWithOxc, type Plugin, type ResolvedConfig } from "vite";

const ROOT_ELEMENT = '<div id="root"></div>';
const CHARSET = /<meta charset="[^"]*"\s*\/?>/i;
const ENTRY_SCRIPT = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/;
// The root removes the frame by this id once it has drawn its own.
const BOOT_SHELL_ID = "boot-shell";
const BOOT_SOURCE = fileURLToPath(new URL("../core/app/boot.ts", import.meta.url));

/**
 * Writes the login form into the built document, so that WebKit paints the
 * first screen as soon as the document and its style sheet are there; the
 * page hydrates that markup. The boot script (core/app/boot.ts) becomes the
 * document's first script: it settles the theme and a stored session before
 * the first frame and starts the entry module, which the document no longer
 * names itself.
 */
export function firstScreenPrerender(): Plugin {
  let config: ResolvedConfig;
  return {
    name: "vqr:first-screen",
    apply: "build",
    enforce: "post",
    configResolved(resolved) {
      config = resolved;
    },
    generateBundle: {
      order: "post",
      async handler(_options, bundle) {
        const page = bundle["index.html"];
        if (page?.type !== "asset") this.error("the build has no index.html to prerender into");
        const html = String(page.source);
        if (!html.includes(ROOT_ELEMENT)) this.error(`index.html has no empty ${ROOT_ELEMENT}`);
        if (!CHARSET.test(html)) this.error("index.html declares no charset");
        const entry = ENTRY_SCRIPT.exec(html);
        if (!entry) this.error("index.html has no entry module script");

        const boot = await transformWithOxc(readFileSync(BOOT_SOURCE, "utf8"), BOOT_SOURCE, {
          lang: "ts",
        });
        const bootFile = this.getFileName(
          this.emitFile({ type: "asset", name: "boot.js", source: boot.code }),
        );
        const { form, shell } = await renderFirstScreen(config);
        const bootTag = `<script src="./${bootFile}" data-entry="${entry[1]}"></script>`;
        page.source = html
          .replace(ENTRY_SCRIPT, "")
          .replace(CHARSET, (charset) => `${charset}\n    ${bootTag}`)
          .replace(
            ROOT_ELEMENT,
            `<div id="root">${form}</div><div id="${BOOT_SHELL_ID}" class="boot-shell">${shell}</div>`,
          );
      },
    },
  };
}

/**
 * Renders the first screen (the login form, and the shell's frame for a stored
 * session) in Node through a short-lived server of this same configuration.
 */
async function renderFirstScreen(config: ResolvedConfig): Promise<{ form: string; shell: string }> {
  const server = await createServer({
    configFile: config.configFile,
    mode: config.mode,
    logLevel: "error",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, ws: false },
  });
  try {
    const prerender = await server.ssrLoadModule("/core/app/prerender.tsx");
    return {
      form: (prerender.renderFirstScreen as () => string)(),
      shell: (prerender.renderBootShell as () => string)(),
    };
  } finally {
    await server.close();
  }
}
