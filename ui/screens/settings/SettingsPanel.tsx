import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import {
  applyTheme,
  failureText,
  knownRunningVersion,
  loadSettings,
  runningVersion,
  saveSettings,
  updateSource,
  type LogLevel,
  type ThemeName,
  type UiSettings,
} from "../../core/settings";
import { onePage, usePagedQuery } from "../../core/query";
import { nativeSyncBridge } from "../../core/sync";
import { Card } from "../../kit/Card";
import { useToast } from "../../kit";
import { isUpdateRunning, runUpdateWithToasts, subscribeUpdateRun } from "./updateRun";

export const SYNC_FREQ_OPTIONS = [10, 30, 60, 300] as const;
export const LOG_LEVELS: readonly LogLevel[] = ["error", "warn", "info", "debug"];
export const DEFAULT_SAVED_TOAST = "已保存（本地）";
export const PACKAGE_MANAGER_NOTE =
  "本机的工作台由系统的软件包管理器安装和更新，新版本随系统更新（例如 apt）提供，无需在此检查。";

const THEMES: readonly { theme: ThemeName; label: string; toast: string }[] = [
  { theme: "light", label: "浅色", toast: "已切换浅色主题" },
  { theme: "dark", label: "深色", toast: "已切换深色主题" },
  { theme: "contrast", label: "高对比度", toast: "已切换高对比度主题" },
];

function Row({
  label,
  children,
  asLabel,
}: {
  label: string;
  children: ReactNode;
  asLabel?: boolean;
}) {
  const Tag = asLabel ? "label" : "div";
  // A label may hold phrasing content only; elsewhere the texts are blocks,
  // which the desktop web view exposes to screen readers inside a flex row.
  const Text = asLabel ? "span" : "div";
  return (
    <Tag className="settings-row">
      <Text>{label}</Text>
      {children}
    </Tag>
  );
}

function ignoreFailure(pending: Promise<unknown>): void {
  pending.catch(() => undefined);
}

export default function SettingsPanel() {
  const toast = useToast();
  const [settings, setSettings] = useState<UiSettings>(loadSettings);
  const updating = useSyncExternalStore(subscribeUpdateRun, isUpdateRunning);
  // Inside the shell the host answers; until then no version is claimed.
  const running = usePagedQuery({ fetchPage: onePage(async () => [await runningVersion()]) });
  const version = running.items[0] ?? knownRunningVersion();

  useEffect(() => {
    applyTheme(settings.theme);
  }, [settings.theme]);

  const save = (patch: Partial<UiSettings>, message: string = DEFAULT_SAVED_TOAST) => {
    const next = { ...settings, ...patch };
    setSettings(next);
    let stored = true;
    try {
      saveSettings(next);
    } catch (err) {
      stored = false;
      toast.error(`设置未能保存到本地：${failureText(err)}`);
    }
    if (patch.theme !== undefined) applyTheme(patch.theme);
    ignoreFailure(nativeSyncBridge.setConfig(next));
    if (patch.logLevel !== undefined) ignoreFailure(nativeSyncBridge.setLogLevel(patch.logLevel));
    if (stored) toast.success(message);
  };

  return (
    <section>
      <header className="page-header">
        <h1 className="page-title">设置</h1>
        <p className="page-subtitle">
          离线同步、主题与日志级别；真实接线同步引擎/CORE_LOG 由后续迭代接入。
        </p>
      </header>
      <section className="settings-grid">
        <Card className="settings-card">
          <h2 className="settings-h2">离线同步</h2>
          <p className="cell-secondary settings-intro">
            开启后本地 dirty 写入将按频率自动 commit（DR-06
            状态机：dirty/pending/syncing/conflict/stuck）。
          </p>
          <Row label="启用离线同步" asLabel>
            <input
              type="checkbox"
              checked={settings.syncEnabled === true}
              onChange={(e) => {
                const on = e.target.checked;
                save({ syncEnabled: on }, on ? "离线同步已开启" : "离线同步已关闭");
              }}
            />
          </Row>
          <Row label="同步频率（秒）" asLabel>
            <select
              value={String(settings.syncFreqSec)}
              onChange={(e) => save({ syncFreqSec: Number(e.target.value) })}
            >
              {SYNC_FREQ_OPTIONS.map((sec) => (
                <option key={sec} value={String(sec)}>
                  {sec}s
                </option>
              ))}
            </select>
          </Row>
        </Card>

        <Card className="settings-card">
          <h2 className="settings-h2">外观</h2>
          <Row label="主题">
            <div className="settings-theme-group">
              {THEMES.map(({ theme, label, toast: message }) => (
                <button
                  key={theme}
                  type="button"
                  className="settings-theme-btn"
                  data-active={settings.theme === theme ? "true" : "false"}
                  aria-pressed={settings.theme === theme}
                  onClick={() => save({ theme }, message)}
                >
                  {label}
                </button>
              ))}
            </div>
          </Row>
        </Card>

        <Card className="settings-card">
          <h2 className="settings-h2">日志</h2>
          <Row label="日志级别（CORE_LOG 对应）" asLabel>
            <select
              value={settings.logLevel}
              onChange={(e) => {
                const level = e.target.value as LogLevel;
                save({ logLevel: level }, `日志级别：${level}`);
              }}
            >
              {LOG_LEVELS.map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </Row>
        </Card>

        <Card className="settings-card">
          <h2 className="settings-h2">软件更新</h2>
          <Row label="当前版本">
            <div className="tnum">{version === null ? "…" : `v${version}`}</div>
          </Row>
          {updateSource() === "package-manager" ? (
            <p className="cell-secondary settings-note">{PACKAGE_MANAGER_NOTE}</p>
          ) : (
            <>
              <Row label="自动检查更新">
                <div className="cell-secondary settings-note">启动 5s 后静默检查</div>
              </Row>
              <button
                type="button"
                className="settings-theme-btn settings-action"
                disabled={updating}
                onClick={() => void runUpdateWithToasts(toast)}
              >
                {updating ? "检查中…" : "检查更新"}
              </button>
            </>
          )}
        </Card>
      </section>
    </section>
  );
}
