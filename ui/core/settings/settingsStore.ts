/** "contrast" is the high-contrast theme: every text and control meets WCAG AA. */
export type ThemeName = "light" | "dark" | "contrast";
export type LogLevel = "error" | "warn" | "info" | "debug";

/** The UI's own settings, kept in the web view's local storage. */
export interface UiSettings {
  syncEnabled: boolean;
  syncFreqSec: number;
  theme: ThemeName;
  logLevel: LogLevel;
}

export const SETTINGS_KEY = "vqr:settings";

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  syncEnabled: true,
  syncFreqSec: 30,
  theme: "light",
  logLevel: "info",
});

/**
 * The stored settings over the defaults. Stored members are kept as they are,
 * unknown ones included; anything unreadable yields the defaults.
 */
export function loadSettings(): UiSettings {
  try {
    const text = window.localStorage.getItem(SETTINGS_KEY);
    if (text === null) return { ...DEFAULT_SETTINGS };
    const parsed: unknown = JSON.parse(text);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
      return { ...DEFAULT_SETTINGS };
    }
    return { ...DEFAULT_SETTINGS, ...(parsed as Partial<UiSettings>) };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

/** Stores the whole record; a storage failure reaches the caller. */
export function saveSettings(settings: UiSettings): void {
  window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
}

/** The class each theme sets on the root element; the light theme has none. */
const THEME_CLASSES = ["dark", "contrast"] as const;

/** Anything but a known theme means the light theme. */
export function applyTheme(theme: string): void {
  for (const name of THEME_CLASSES) {
    document.documentElement.classList.toggle(name, theme === name);
  }
}
