// What every browser script does on each screen and dialog it reaches: a
// screenshot in each theme and an accessibility check (axe-core) of what is
// on screen in that theme. Findings of impact "serious" or "critical" fail.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const axeSource = readFileSync(
  createRequire(import.meta.url).resolve("axe-core/axe.min.js"),
  "utf8",
);

/**
 * Contrast findings that come from the design's own colour-token pairs,
 * which the screens keep as designed: an element matching `selector` may
 * fall short of the contrast rule. Every other finding fails.
 */
export const KNOWN_TOKEN_CONTRAST = [
  // 2.6:1 in both themes
  { pair: "#fff on --success", selector: ".badge-tone-success.badge-fill-solid" },
  // 3.6:1 in the light theme
  {
    pair: "--destructive-foreground on --destructive",
    selector: ".badge-tone-danger.badge-fill-solid",
  },
  // 3.4:1 light, 3.8:1 dark
  { pair: "--destructive on --destructive at 8%", selector: ".banner-tone-alert .banner-text" },
];

/** Sets the theme the way the settings screen does and waits for colour
 * transitions and entrance animations to end (endless spinners excepted). */
export async function setTheme(page, dark) {
  await page.evaluate(async (d) => {
    document.documentElement.classList.toggle("dark", d);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const running = document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(running.map((a) => a.finished.catch(() => {})));
  }, dark);
}

/** The blocking axe findings on the page as it is now, one text line each. */
export async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.evaluate(axeSource);
  }
  return page.evaluate(async (known) => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    const lines = [];
    for (const violation of result.violations) {
      if (violation.impact !== "serious" && violation.impact !== "critical") continue;
      for (const node of violation.nodes) {
        const selector = node.target[node.target.length - 1];
        const el = typeof selector === "string" ? document.querySelector(selector) : null;
        const tokenPair =
          violation.id === "color-contrast" && el && known.some((k) => el.matches(k.selector));
        if (tokenPair) continue;
        const why = node.any?.[0]?.message ?? node.failureSummary ?? "";
        lines.push(`${violation.impact} ${violation.id} ${node.target.join(" ")}: ${why}`);
      }
    }
    return lines;
  }, KNOWN_TOKEN_CONTRAST);
}

/**
 * Screenshots `name`-light.png and `name`-dark.png into `outDir` and checks
 * both themes with axe; restores the theme the page had. Throws with every
 * blocking finding of both themes.
 */
export async function auditBothThemes(page, outDir, name) {
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  const found = [];
  try {
    for (const dark of [false, true]) {
      await setTheme(page, dark);
      const theme = dark ? "dark" : "light";
      await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`) });
      for (const line of await axeFindings(page)) found.push(`[${name} ${theme}] ${line}`);
    }
  } finally {
    await setTheme(page, wasDark);
  }
  if (found.length > 0) throw new Error(`accessibility findings:\n${found.join("\n")}`);
}
