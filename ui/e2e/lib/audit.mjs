// What every browser script does on each screen and dialog it reaches: a
// screenshot in each theme and an accessibility check (axe-core) of what is
// on screen in that theme. Findings of impact "serious" or "critical" fail;
// in the high-contrast theme no contrast finding is excused.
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
  // 2.0:1 light
  { pair: "--warning on --warning at 10%", selector: ".banner-tone-offline .banner-text" },
];

export const THEMES = ["light", "dark", "contrast"];

/** Sets the theme (a name, or true for dark and false for light) the way the
 * settings screen does and waits for colour transitions and entrance
 * animations to end (endless spinners excepted). */
export async function setTheme(page, theme) {
  const name = theme === true ? "dark" : theme === false ? "light" : theme;
  await page.evaluate(async (t) => {
    for (const c of ["dark", "contrast"]) document.documentElement.classList.toggle(c, c === t);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const running = document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(running.map((a) => a.finished.catch(() => {})));
  }, name);
}

function currentTheme(page) {
  return page.evaluate(
    () =>
      ["dark", "contrast"].find((c) => document.documentElement.classList.contains(c)) ?? "light",
  );
}

/** The blocking axe findings on the page as it is now, one text line each.
 * In the high-contrast theme the design's token pairs are not excused. */
export async function axeFindings(page) {
  const known = (await currentTheme(page)) === "contrast" ? [] : KNOWN_TOKEN_CONTRAST;
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.evaluate(axeSource);
  }
  return page.evaluate(async (known) => {
    // A notice that arrives during a check (the banner's auto-sync) fades in:
    // its colours are only half there, so a check during which something
    // started to move is taken again.
    const animating = () =>
      document
        .getAnimations()
        .filter(
          (a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity,
        );
    let result;
    for (let attempt = 0; attempt < 3; attempt++) {
      await Promise.all(animating().map((a) => a.finished.catch(() => {})));
      let moved = false;
      const onStart = () => (moved = true);
      document.addEventListener("animationstart", onStart, true);
      try {
        result = await window.axe.run(document, { resultTypes: ["violations"] });
      } finally {
        document.removeEventListener("animationstart", onStart, true);
      }
      if (!moved) break;
    }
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
  }, known);
}

/**
 * Screenshots `name`-light.png, `name`-dark.png and `name`-contrast.png into
 * `outDir` and checks each theme with axe; restores the theme the page had.
 * Throws with every blocking finding of every theme.
 */
export async function auditThemes(page, outDir, name) {
  const was = await currentTheme(page);
  const found = [];
  try {
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`) });
      for (const line of await axeFindings(page)) found.push(`[${name} ${theme}] ${line}`);
    }
  } finally {
    await setTheme(page, was);
  }
  if (found.length > 0) throw new Error(`accessibility findings:\n${found.join("\n")}`);
}
