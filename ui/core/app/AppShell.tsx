import { useEffect, useState, type ReactNode } from "react";
import { SessionStore } from "../api/session";
import type { SyncView } from "../records";
import { SyncStatusBadge } from "../status/SyncStatusBadge";
import { syncCoordinator } from "../sync";
// The network state starts with the workbench, so that every request of the
// session tells it whether the server answered.
import "../net";
// The screens' local copies come with the workbench too: shared by some
// screens only, they would otherwise form a module of their own, and the host
// embeds a fixed set of files.
import "../copy";
import { Button } from "../../kit";
import { COMPANY_DOMAIN } from "./appConfig";
import { LogOutConfirm } from "./LogOutConfirm";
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

/** The agent's edits that have not reached the server, whatever holds them up. */
function unsyncedCount(view: SyncView): number {
  return view.pendingCount + view.conflictOps.length + view.stuckCount;
}

function useUnsyncedCount(): number {
  const [count, setCount] = useState(() => unsyncedCount(syncCoordinator.view()));
  useEffect(() => syncCoordinator.subscribe((view) => setCount(unsyncedCount(view))), []);
  return count;
}

export function AppShell({ page, onNavigate, onLogOut, children }: AppShellProps) {
  const unsynced = useUnsyncedCount();
  // The count is taken when the agent asks, so the question does not change under them.
  const [asking, setAsking] = useState<number | null>(null);
  const askLogOut = () => {
    if (unsynced > 0) setAsking(unsynced);
    else onLogOut();
  };
  return (
    <ShellFrame
      page={page}
      agent={SessionStore.username()}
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
          <Button variant="outline" size="sm" onClick={askLogOut}>
            {LOG_OUT_LABEL}
          </Button>
          <div className="cell-secondary mono">{COMPANY_DOMAIN} · 阶段1 壳</div>
        </div>
      }
      topbarEnd={<SyncStatusBadge />}
    >
      {children}
      <LogOutConfirm
        unsynced={asking}
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          setAsking(null);
          onLogOut();
        }}
      />
    </ShellFrame>
  );
}
