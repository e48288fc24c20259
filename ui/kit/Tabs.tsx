import {
  createContext,
  useContext,
  useId,
  useState,
  type ComponentProps,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { joinClassNames } from "./classNames";

export type TabsVariant = "underline" | "pills" | "bottom";

interface TabsContextValue {
  selected: string | undefined;
  select: (value: string) => void;
  variant: TabsVariant;
  /** The ids that tie a tab and its panel to each other. */
  tabId: (value: string) => string;
  panelId: (value: string) => string;
}

const TabsContext = createContext<TabsContextValue | null>(null);

function useTabsContext(part: string): TabsContextValue {
  const ctx = useContext(TabsContext);
  if (!ctx) throw new Error(`${part} must be placed inside Tabs`);
  return ctx;
}

export interface TabsProps {
  defaultValue?: string;
  /** When given, the owner controls the selection. */
  value?: string;
  onChange?: (value: string) => void;
  variant?: TabsVariant;
  children?: ReactNode;
}

export function Tabs({
  defaultValue,
  value,
  onChange,
  variant = "underline",
  children,
}: TabsProps) {
  const [own, setOwn] = useState(defaultValue);
  const base = useId();
  const ctx: TabsContextValue = {
    tabId: (tab) => `${base}-tab-${tab}`,
    panelId: (tab) => `${base}-panel-${tab}`,
    selected: value !== undefined ? value : own,
    select: (next) => {
      setOwn(next);
      onChange?.(next);
    },
    variant,
  };
  return <TabsContext.Provider value={ctx}>{children}</TabsContext.Provider>;
}

const TAB_MOVES: Record<string, (at: number, count: number) => number> = {
  ArrowRight: (at, count) => (at + 1) % count,
  ArrowLeft: (at, count) => (at - 1 + count) % count,
  Home: () => 0,
  End: (_at, count) => count - 1,
};

/**
 * The tab row is one stop for Tab: the arrow keys (and Home, End) move
 * between the tabs and select the one they reach.
 */
function moveBetweenTabs(event: KeyboardEvent<HTMLDivElement>): void {
  const move = TAB_MOVES[event.key];
  if (!move) return;
  const tabs = Array.from(event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]'));
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  event.preventDefault();
  const next = tabs[move(at, tabs.length)];
  next.focus();
  next.click();
}

export function TabsList({ className, onKeyDown, ...rest }: ComponentProps<"div">) {
  const { variant } = useTabsContext("TabsList");
  return (
    <div
      role="tablist"
      onKeyDown={(event) => {
        onKeyDown?.(event);
        if (!event.defaultPrevented) moveBetweenTabs(event);
      }}
      {...rest}
      className={joinClassNames("tabs-list", `tabs-variant-${variant}`, className)}
    />
  );
}

export interface TabsTriggerProps {
  value: string;
  children?: ReactNode;
}

export function TabsTrigger({ value, children }: TabsTriggerProps) {
  const { selected, select, tabId, panelId } = useTabsContext("TabsTrigger");
  const active = selected === value;
  return (
    <button
      type="button"
      role="tab"
      id={tabId(value)}
      // Only the chosen tab's panel is drawn, so only it is pointed at.
      aria-controls={active ? panelId(value) : undefined}
      tabIndex={active || selected === undefined ? 0 : -1}
      aria-selected={active}
      className="tabs-trigger"
      data-state={active ? "active" : "inactive"}
      onClick={() => select(value)}
    >
      {children}
    </button>
  );
}

export interface TabsContentProps {
  value: string;
  children?: ReactNode;
}

export function TabsContent({ value, children }: TabsContentProps) {
  const { selected, tabId, panelId } = useTabsContext("TabsContent");
  return selected === value ? (
    <div role="tabpanel" id={panelId(value)} aria-labelledby={tabId(value)}>
      {children}
    </div>
  ) : null;
}
