import type { ReactNode } from "react";
import { SyncStatusBadge } from "../status/SyncStatusBadge";
import { Button } from "../../kit";
import { COMPANY_DOMAIN } from "./appConfig";
import { NAV_ITEMS, navLabel, type PageKey } from "./nav";

export interface AppShellProps {
  page: PageKey;
  onNavigate: (page: PageKey) => void;
  /** Ends the agent's session and returns to the login screen. */
  onLogOut: () => void;
  children?: ReactNode;
}

export const LOG_OUT_LABEL = "退出登录";

export function AppShell({ page, onNavigate, onLogOut, children }: AppShellProps) {
  return (
    <div className="app-shell">
      <aside className="app-sidebar">
        <div className="app-brand">
          <div className="app-brand-name">Qarvel</div>
          <div className="cell-secondary">电梯检测工作台</div>
        </div>
        <nav aria-label="主导航" className="app-nav">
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
        <div className="app-sidebar-footer">
          <Button variant="outline" size="sm" onClick={onLogOut}>
            {LOG_OUT_LABEL}
          </Button>
          <div className="cell-secondary mono">{COMPANY_DOMAIN} · 阶段1 壳</div>
        </div>
      </aside>
      <header className="app-topbar">
        <div className="app-topbar-title">{navLabel(page)}</div>
        <div className="app-topbar-end">
          <SyncStatusBadge />
        </div>
      </header>
      <main className="app-main">{children}</main>
    </div>
  );
}
