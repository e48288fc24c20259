import { PendingScreen } from "../shared/PendingScreen";

export default function ElevatorsPage() {
  return <PendingScreen title="电梯台账" subtitle="全省电梯登记信息" />;
}
