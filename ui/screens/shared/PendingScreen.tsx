import type { ReactNode } from "react";
import { Card } from "../../kit/Card";

export interface PendingScreenProps {
  title: string;
  subtitle: string;
  children?: ReactNode;
}

/** The honest page of a screen whose content has not been built yet. */
export function PendingScreen({ title, subtitle, children }: PendingScreenProps) {
  return (
    <section>
      <header className="page-header">
        <h1 className="page-title">{title}</h1>
        <p className="page-subtitle">{subtitle}</p>
      </header>
      <Card style={{ padding: "var(--space-8)", textAlign: "center" }}>
        <p className="page-subtitle">此页面尚未接入数据，敬请期待。</p>
        {children}
      </Card>
    </section>
  );
}
