import { ElevatorList } from "./ElevatorList";

const SUBTITLE =
  "江苏省电梯数据基座：129 万台设备的基础信息、使用/维保单位与核心技术参数（keyset 游标分页，DR-11）。";

export default function ElevatorsPage() {
  return (
    <section>
      <header className="page-header">
        <h1 className="page-title">电梯台账</h1>
        <p className="page-subtitle">{SUBTITLE}</p>
      </header>
      <ElevatorList />
    </section>
  );
}
