import { useEffect, useState } from "react";
import { ApiConfig, apiClient } from "../../core/api";
import { useToast } from "../../kit";
import { PendingScreen } from "../shared/PendingScreen";

type Connection = "checking" | "ok" | "failed";

const CONNECTION_TEXT: Record<Connection, string> = {
  checking: "连接中…",
  ok: "已连接",
  failed: "无法连接",
};

export default function LedgerPage() {
  const toast = useToast();
  const [connection, setConnection] = useState<Connection>("checking");

  // Until the ledger itself is shown, its first page still tells the agent
  // whether the data source answers (and a stale session ends here).
  useEffect(() => {
    let live = true;
    apiClient.listLedgerRows({ pageSize: 2 }).then(
      () => live && setConnection("ok"),
      (err: unknown) => {
        if (!live) return;
        setConnection("failed");
        toast.error(`台账加载失败：${err instanceof Error ? err.message : String(err)}`);
      },
    );
    return () => {
      live = false;
    };
  }, [toast]);

  return (
    <PendingScreen title="业务汇总台账" subtitle="委托业务一览，含同步状态">
      <p className="cell-secondary" style={{ marginTop: "var(--space-2)" }}>
        数据源：<span className="mono">{ApiConfig.baseUrl}</span>（{CONNECTION_TEXT[connection]}）
      </p>
    </PendingScreen>
  );
}
