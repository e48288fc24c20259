import { createContext, useContext, useState, type ComponentProps, type ReactNode } from "react";
import { joinClassNames } from "./classNames";

export type TabsVariant = "underline" | "pills" | "bottom";

interface TabsContextValue {
  selected: string | undefined;
  select: (value: string) => void;
  variant: TabsVariant;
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
  const ctx: TabsContextValue = {
    selected: value !== undefined ? value : own,
    select: (next) => {
      setOwn(next);
      onChange?.(next);
    },
    variant,
  };
  return <TabsContext.Provider value={ctx}>{children}</TabsContext.Provider>;
}

export function TabsList({ className, ...rest }: ComponentProps<"div">) {
  const { variant } = useTabsContext("TabsList");
  return (
    <div
      role="tablist"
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
  const { selected, select } = useTabsContext("TabsTrigger");
  const active = selected === value;
  return (
    <button
      type="button"
      role="tab"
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
  const { selected } = useTabsContext("TabsContent");
  return selected === value ? <div role="tabpanel">{children}</div> : null;
}
