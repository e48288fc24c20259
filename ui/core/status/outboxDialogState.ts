import { useSyncExternalStore } from "react";

let open = false;
const listeners = new Set<() => void>();

/** Opens or closes the one outbox dialog of the page (from the badge or the banner). */
export function setOutboxDialogOpen(next: boolean): void {
  if (open === next) return;
  open = next;
  for (const listener of [...listeners]) listener();
}

function subscribe(changed: () => void): () => void {
  listeners.add(changed);
  return () => listeners.delete(changed);
}

export function useOutboxDialogOpen(): boolean {
  return useSyncExternalStore(subscribe, () => open);
}
