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
  let session = false;
  try {
    const settings: unknown = JSON.parse(localStorage.getItem("vqr:settings") ?? "null");
    if (
      settings !== null &&
      typeof settings === "object" &&
      (settings as { theme?: unknown }).theme === "dark"
    ) {
      root.classList.add("dark");
    }
    session = localStorage.getItem("vqr.auth.token") !== null;
    if (session) root.setAttribute("data-session", "");
  } catch {
    // Unreadable storage: light theme and the login form, as the page decides too.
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
