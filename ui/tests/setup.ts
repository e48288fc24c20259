import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Lazy screen modules can take seconds to load on a busy build machine.
// The toasts' live region repeats each notice's text for screen readers; the
// notice itself is what a test looks for.
configure({
  asyncUtilTimeout: 10_000,
  defaultIgnore: "script, style, .toast-live, .toast-live *",
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__VQR_SHELL__;
});
