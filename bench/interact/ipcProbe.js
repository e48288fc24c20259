// In the real window's page: `rounds` host command round trips one after
// another, quiet or while an element spins as the banner's spinner does,
// each timed in the page. Returns the durations in ms.
async (rounds, animate) => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  let spinner = null;
  if (animate) {
    spinner = document.createElement("div");
    spinner.style.cssText =
      "position:fixed;right:8px;bottom:8px;width:24px;height:24px;border:3px solid #888;" +
      "border-top-color:transparent;border-radius:50%;animation:spin 0.8s linear infinite";
    document.body.append(spinner);
    await frame();
    await frame();
  }
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    await window.__VQR_SHELL__.invoke("sync_get_config", {});
    times.push(performance.now() - t0);
  }
  spinner?.remove();
  return times;
};
