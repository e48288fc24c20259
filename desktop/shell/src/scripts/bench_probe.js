// Test builds only: reports the first painted frame of the first screen (the
// login form, the main shell or the shell's own page) two animation frames
// after it is in the document, with the page's vqr:* performance marks, and
// optionally times a host command in a loop as many times as the host writes
// into ipcRounds. The built document carries the login form, so the watch
// starts with the document, not at DOMContentLoaded; with a stored session
// the form is there but hidden until the page has decided.
(() => {
  if (location.protocol !== "vqr:") return;
  const bench = window.webkit.messageHandlers.vqrbench;
  const ready = () =>
    document.querySelector(
      ":root:not([data-session]) form input[type=password], .app-shell, #status:not([data-state=loading])",
    );
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const ipcRounds = Number("%IPC%");
  const run = async () => {
    performance.mark("vqr:first-screen-in-document");
    await frames();
    const marks = performance
      .getEntriesByType("mark")
      .filter((m) => m.name.startsWith("vqr:"))
      .map((m) => ({ name: m.name, startTime: m.startTime }));
    const navigation = performance.getEntriesByType("navigation")[0];
    if (navigation && navigation.domContentLoadedEventStart > 0) {
      marks.push({ name: "dom-content-loaded", startTime: navigation.domContentLoadedEventStart });
    }
    bench.postMessage({
      event: "painted",
      marks: JSON.stringify({ timeOrigin: performance.timeOrigin, marks }),
    });
    if (ipcRounds > 0) {
      for (let i = 0; i < ipcRounds + 200; i++)
        await window.__VQR_SHELL__.invoke("sync_get_config", {});
      bench.postMessage({ event: "ipc-done" });
    }
  };
  const wait = () => {
    if (ready()) return void run();
    const observer = new MutationObserver(() => {
      if (ready()) {
        observer.disconnect();
        run();
      }
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true });
  };
  wait();
})();
