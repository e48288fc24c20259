import { AgencyList } from "./AgencyList";

const SUBTITLE = "检测机构辖区画像：设备量、使用单位量、受检次数与匹配率；行点击查看机构人员资质。";

export default function InspectionPage() {
  return (
    <section>
      <header className="page-header">
        <h1 className="page-title">检测机构</h1>
        <p className="page-subtitle">{SUBTITLE}</p>
      </header>
      <AgencyList />
    </section>
  );
}
