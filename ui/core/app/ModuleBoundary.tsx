import { Component, type ErrorInfo, type ReactNode } from "react";
// Straight from its module: the kit's barrel would bring the whole kit into
// the first screen's module.
import { Button } from "../../kit/Button";

export const RETRY_LABEL = "重试";

export interface ModuleBoundaryProps {
  /** What could not be shown, as the agent calls it: "工作台", a screen's label. */
  what: string;
  /** Prepares a fresh attempt; the boundary then draws its content again. */
  onRetry: () => void;
  /** Further ways forward beside the retry. */
  actions?: ReactNode;
  /** Where the failure is shown; by default in the content's place. */
  frame?: (failure: ReactNode) => ReactNode;
  children?: ReactNode;
}

interface State {
  failed: boolean;
}

/**
 * Keeps a module that failed to load (or a screen that failed to draw) from
 * taking the whole page with it: the failure is shown in its place with a
 * way to try again.
 */
export class ModuleBoundary extends Component<ModuleBoundaryProps, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[app] ${this.props.what}未能加载`, error, info.componentStack);
  }

  private retry = () => {
    this.props.onRetry();
    this.setState({ failed: false });
  };

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { frame = (failure: ReactNode) => failure } = this.props;
    return frame(
      <div className="module-failure" role="alert">
        <h1 className="page-title" tabIndex={-1} ref={focusWhenNothingHasFocus}>
          {this.props.what}未能加载
        </h1>
        <p className="page-subtitle">请检查网络连接后重试；已暂存的修改不受影响。</p>
        <div className="module-failure-actions">
          <Button onClick={this.retry}>{RETRY_LABEL}</Button>
          {this.props.actions}
        </div>
      </div>,
    );
  }
}

/**
 * Focus on a heading that has just appeared, when the element that had focus
 * went away with what it replaced: a keyboard or screen-reader user then
 * starts from the new content, not from the top of the page.
 */
export function focusWhenNothingHasFocus(element: HTMLElement | null): void {
  if (!element) return;
  const active = document.activeElement;
  if (active === null || active === document.body || !active.isConnected) element.focus();
}
