import { PendingScreen } from "../shared/PendingScreen";

export default function LedgerPage() {
  return <PendingScreen title="业务汇总台账" subtitle="委托业务一览，含同步状态" />;
}
