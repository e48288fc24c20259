import { PendingScreen } from "../shared/PendingScreen";

export default function InspectionPage() {
  return <PendingScreen title="检测机构" subtitle="按辖区设备数排序的检测机构及其人员" />;
}
