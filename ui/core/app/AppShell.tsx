import type { ReactNode } from "react";
import { SyncStatusBadge } from "../status/SyncStatusBadge";
import { COMPANY_DOMAIN } from "./appConfig";
import { NAV_ITEMS, navLabel, type PageKey } from "./nav";

export interface AppShellProps {
  page: PageKey;
  onNavigate: (page: PageKey) => void;
  children?: ReactNode;
}

export function AppShell({ page, onNavigate, children }: AppShellProps) {
  return (
    <div className="app-shell">
      <aside className="app-sidebar">
        <div style={{ padding: "var(--space-2) var(--space-3)", marginBottom: "var(--space-3)" }}>
          <div
            style={{
              fontWeight: 700,
              fontSize: "var(--text-lg)",
              letterSpacing: "var(--tracking-tight)",
            }}
          >
            Qarvel
          </div>
          <div className="cell-secondary">电梯检测工作台</div>
        </div>
        <nav
          aria-label="主导航"
          style={{ display: "flex", flexDirection: "column", gap: "var(--space-1)" }}
        >
          {NAV_ITEMS.map((item) => (
            <button
              key={item.key}
              type="button"
              className="nav-item"
              data-active={item.key === page}
              aria-current={item.key === page ? "page" : undefined}
              onClick={() => onNavigate(item.key)}
            >
              <span aria-hidden="true">{item.icon}</span>
              {item.label}
            </button>
          ))}
        </nav>
        <div
          className="cell-secondary mono"
          style={{ marginTop: "auto", padding: "var(--space-2) var(--space-3)" }}
        >
          {COMPANY_DOMAIN} · 阶段1 壳
        </div>
      </aside>
      <header className="app-topbar">
        <div style={{ fontWeight: 600 }}>{navLabel(page)}</div>
        <div
          style={{
            marginLeft: "auto",
            display: "flex",
            alignItems: "center",
            gap: "var(--space-3)",
          }}
        >
          <SyncStatusBadge />
        </div>
      </header>
      <main className="app-main">{children}</main>
    </div>
  );
}
