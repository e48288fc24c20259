import { SessionStore } from "../api/session";
import { isUnreachable } from "../net/unreachable";
import { isInShell, shellInvoke } from "../shell";
import { nativeSyncBridge, resolveOutboxPath } from "../sync";
import { CopiedList, type CopyOwner } from "./listCopy";
import { MemoryPageCopy, NativePageCopy, type PageCopy } from "./pageCopy";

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
