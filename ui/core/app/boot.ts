// The document's first script: a classic one, so it runs before the body is
// parsed and the first frame already has the stored theme and, with a stored
// session, does not show the prerendered login form. It also starts the
// page's module (its path is this script's data-entry): once the login form
// has been painted, so that evaluating the framework cannot hold back that
// frame, and at once with a stored session, when nothing is painted before
// the page. It is shipped as it stands, without imports; tests/firstScreen
// holds its storage keys to the settings store's and the session store's.
(() => {
  const root = document.documentElement;
  // Settings and session are read apart: settings that are no JSON must not
  // hide a stored session, or the login form flashes before the workbench.
  try {
    const settings: unknown = JSON.parse(localStorage.getItem("vqr:settings") ?? "null");
    const theme =
      settings !== null && typeof settings === "object"
        ? (settings as { theme?: unknown }).theme
        : undefined;
    // The theme classes of the settings store's applyTheme.
    if (theme === "dark" || theme === "contrast") root.classList.add(theme);
  } catch {
    // Unreadable settings: the light theme, as the page decides too.
  }
  let session = false;
  try {
    session = localStorage.getItem("vqr.auth.token") !== null;
  } catch {
    // Unreadable storage: the login form, as the page decides too.
  }
  if (session) root.setAttribute("data-session", "");

  // The prerendered form takes typing from its first frame.
  if (!session) {
    document.addEventListener(
      "DOMContentLoaded",
      () => {
        const field = document.getElementById("login-username");
        if (field && document.activeElement === document.body) field.focus();
      },
      { once: true },
    );
  }

  const entry = document.currentScript?.getAttribute("data-entry");
  if (!entry) return;
  const load = () => {
    const script = document.createElement("script");
    script.type = "module";
    script.crossOrigin = "anonymous";
    script.src = entry;
    document.head.append(script);
  };
  const afterFirstFrame = () => {
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      load();
    };
    // A page that is not shown gets no frames; it must start all the same.
    setTimeout(start, 1000);
    requestAnimationFrame(() => requestAnimationFrame(start));
  };
  document.addEventListener("DOMContentLoaded", session ? load : afterFirstFrame, { once: true });
})();
