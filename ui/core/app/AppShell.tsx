import type { ReactNode } from "react";
import { SyncStatusBadge } from "../status/SyncStatusBadge";
import { Button } from "../../kit";
import { COMPANY_DOMAIN } from "./appConfig";
import { NAV_ITEMS, type PageKey } from "./nav";
import { LOG_OUT_LABEL, ShellFrame } from "./ShellFrame";

export { LOG_OUT_LABEL };

export interface AppShellProps {
  page: PageKey;
  onNavigate: (page: PageKey) => void;
  /** Ends the agent's session and returns to the login screen. */
  onLogOut: () => void;
  children?: ReactNode;
}

export function AppShell({ page, onNavigate, onLogOut, children }: AppShellProps) {
  return (
    <ShellFrame
      page={page}
      nav={NAV_ITEMS.map((item) => (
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
      footer={
        <div className="app-sidebar-footer">
          <Button variant="outline" size="sm" onClick={onLogOut}>
            {LOG_OUT_LABEL}
          </Button>
          <div className="cell-secondary mono">{COMPANY_DOMAIN} · 阶段1 壳</div>
        </div>
      }
      topbarEnd={<SyncStatusBadge />}
    >
      {children}
    </ShellFrame>
  );
}
