import { PendingScreen } from "../shared/PendingScreen";

export default function SettingsPanel() {
  return <PendingScreen title="设置" subtitle="离线同步、同步频率、主题、日志级别与软件更新" />;
}
