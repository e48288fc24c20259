/**
 * The web view keeps what it resolved for the style of each element it styles
 * anew, for as long as the page lives: a screen shown again is styled again
 * and kept again, tens of KiB a visit, never given back. A change to the
 * document's set of fonts empties that store without changing anything shown,
 * so once enough new elements have come, a face that no rule names is added
 * and taken away again. The next style pass then resolves the page afresh:
 * about 2 ms for a full ledger screen. bench/shell/dom_churn.py shows the
 * store's growth and this release in the bare web view.
 */
const NEW_ELEMENTS_PER_RELEASE = 500;
// Lets a screen finish arriving (its rows come after it) before the pass.
const QUIET_MS = 1000;
const UNUSED_FACE = "vqr-style-release";

export function releaseStyleCache(): void {
  if (typeof FontFace === "undefined" || !document.fonts) return;
  const face = new FontFace(UNUSED_FACE, `local(${UNUSED_FACE})`);
  document.fonts.add(face);
  document.fonts.delete(face);
}

/** Releases the style store after every few hundred elements added under `root`; returns the stop. */
export function releaseStyleCacheAfterChurn(
  root: Node,
  release: () => void = releaseStyleCache,
): () => void {
  let added = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const observer = new MutationObserver((records) => {
    for (const record of records)
      for (const node of record.addedNodes)
        if (node instanceof Element) added += 1 + node.getElementsByTagName("*").length;
    if (added < NEW_ELEMENTS_PER_RELEASE || timer !== undefined) return;
    timer = setTimeout(() => {
      timer = undefined;
      added = 0;
      release();
    }, QUIET_MS);
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    clearTimeout(timer);
  };
}
