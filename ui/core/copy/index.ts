import { SessionStore } from "../api/session";
import { isUnreachable } from "../net/unreachable";
import { isInShell, shellInvoke } from "../shell";
import type { Page } from "../query";
import type { LedgerRow } from "../records";
import { nativeSyncBridge, resolveOutboxPath, syncCoordinator } from "../sync";
import { MemoryLedgerCopy, NativeLedgerCopy, type LedgerCopy } from "./ledgerCopy";
import { LedgerKeeper } from "./ledgerKeeper";
import { CopiedList, type CopyOwner } from "./listCopy";
import { MemoryPageCopy, NativePageCopy, type PageCopy } from "./pageCopy";

export { MemoryLedgerCopy, NativeLedgerCopy, type CopiedRow, type LedgerCopy } from "./ledgerCopy";
export { LedgerKeeper, type KeptQueue, type ShownCopy } from "./ledgerKeeper";
export { CopiedList, type CopiedListOptions, type CopyOwner } from "./listCopy";
export {
  MemoryPageCopy,
  NativePageCopy,
  type CopiedValue,
  type HostInvoke,
  type PageCopy,
} from "./pageCopy";

/** The copies live in the outbox's store file, opened by the one bridge. */
async function outboxOpen(): Promise<void> {
  if (nativeSyncBridge.initialized) return;
  const path = await resolveOutboxPath(shellInvoke);
  if (path) await nativeSyncBridge.init(path);
}

/** The page's one copy: the agent's store file in the shell, memory in the browser preview. */
export const pageCopy: PageCopy = isInShell()
  ? new NativePageCopy(shellInvoke, outboxOpen)
  : new MemoryPageCopy();

/** The logged-in agent; the copy keeps nothing for nobody. */
const copyOwner: CopyOwner = () => SessionStore.username() || null;

/**
 * A list of a screen kept in the logged-in agent's copy under `name`, and
 * shown from it when the server cannot be reached.
 */
export function keptList<T>(name: string, idOf: (item: T) => unknown): CopiedList<T> {
  return new CopiedList<T>({
    copy: pageCopy,
    owner: copyOwner,
    name,
    unreachable: isUnreachable,
    idOf,
  });
}

/** The ledger rows the agent has seen, in their store file in the shell, in memory in a browser. */
const ledgerCopy: LedgerCopy = isInShell()
  ? new NativeLedgerCopy(shellInvoke, outboxOpen)
  : new MemoryLedgerCopy();

/** Keeps what the page's one coordinator learns, once the workbench starts it. */
export const ledgerKeeper = new LedgerKeeper(syncCoordinator, ledgerCopy, copyOwner);

/** The ledger's pages with the logged-in agent's copy behind them. */
export function keptLedger(
  fetchPage: (cursor: string | null) => Promise<Page<LedgerRow>>,
): (cursor: string | null) => Promise<Page<LedgerRow>> {
  return ledgerKeeper.wrap(fetchPage, isUnreachable);
}
