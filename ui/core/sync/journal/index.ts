export { commitKey, randomInstallId } from "./commitKey";
export {
  JOURNAL_CAP,
  MemoryJournal,
  NativeJournal,
  type Journal,
  type JournalEvent,
  type SyncHostCommands,
} from "./Journal";
