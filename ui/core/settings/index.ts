export {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  applyTheme,
  loadSettings,
  saveSettings,
  type LogLevel,
  type ThemeName,
  type UiSettings,
} from "./settingsStore";
export {
  UPDATE_CHECK_DELAY_MS,
  checkForUpdate,
  createProgressMapper,
  downloadAndInstallUpdate,
  failureText,
  scheduleUpdateCheck,
  type UpdateCheckResult,
  type UpdateInstallResult,
} from "./updateClient";
export {
  NO_UPDATE_SERVICE_TEXT,
  shellUpdateService,
  updateSource,
  type UpdateSource,
  type DownloadEvent,
  type UpdateOffer,
  type UpdateService,
} from "./updateService";
export { applyStoredTheme, startSyncTimer, useStartupTasks, type RunSync } from "./startupTasks";
export {
  afterFirstPaint,
  firstPaintGate,
  type FrameRequest,
  type WhenPainted,
} from "./afterFirstPaint";
export {
  UPDATE_FAILURE_TEXTS,
  classifyUpdateFailure,
  type UpdateFailureKind,
  type UpdateStep,
} from "./updateFailure";
export {
  APP_VERSION_COMMAND,
  BUILD_VERSION,
  knownRunningVersion,
  prefetchRunningVersion,
  runningVersion,
} from "./appVersion";
