import type { ReactNode } from "react";
import { NAV_ITEMS, navLabel, type PageKey } from "./nav";

export const LOADING_TEXT = "加载中…";
export const LOG_OUT_LABEL = "退出登录";

export interface ShellFrameProps {
  page: PageKey;
  /** The logged-in agent's name, shown in the top bar. */
  agent?: string | null;
  /** The navigation entries; without them the labels stand as plain text. */
  nav?: ReactNode;
  footer?: ReactNode;
  topbarEnd?: ReactNode;
  children?: ReactNode;
}

/**
 * The shell's frame: sidebar, top bar and main area. It is part of the first
 * screen, so that a stored session paints the frame before the workbench's
 * module is there, and a workbench that cannot be loaded fails inside it.
 */
export function ShellFrame({ page, agent, nav, footer, topbarEnd, children }: ShellFrameProps) {
  return (
    <div className="app-shell">
      <aside className="app-sidebar">
        <div className="app-brand">
          <div className="app-brand-name">Qarvel</div>
          <div className="cell-secondary">电梯检测工作台</div>
        </div>
        <nav aria-label="主导航" className="app-nav">
          {nav ??
            NAV_ITEMS.map((item) => (
              <div key={item.key} className="nav-item" data-active={item.key === page}>
                <span aria-hidden="true">{item.icon}</span>
                {item.label}
              </div>
            ))}
        </nav>
        {footer}
      </aside>
      <header className="app-topbar">
        <div className="app-topbar-title">{navLabel(page)}</div>
        <div className="app-topbar-end">
          {agent && (
            <span className="app-topbar-agent">
              <span className="cell-secondary">坐席 </span>
              {agent}
            </span>
          )}
          {topbarEnd}
        </div>
      </header>
      <main className="app-main">{children}</main>
    </div>
  );
}

/** The frame while the workbench's module loads. */
export function LoadingShell({ page }: { page: PageKey }) {
  return (
    <ShellFrame page={page}>
      <div className="page-subtitle" role="status" data-screen-loading="">
        {LOADING_TEXT}
      </div>
    </ShellFrame>
  );
}
