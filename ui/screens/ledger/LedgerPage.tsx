import { LedgerTable } from "./LedgerTable";

export default function LedgerPage() {
  return (
    <section>
      <div className="page-header">
        <h1 className="page-title">业务汇总台账</h1>
        <p className="page-subtitle">
          坐席业务委托台账：28 列字段，行内编辑仅限白名单 8 字段；离线写入自动排队同步。
        </p>
      </div>
      <LedgerTable />
    </section>
  );
}
