import type { ComponentProps } from "react";
import { resolveBadgeStyle, type BadgeTone, type BadgeVariant } from "./badgeStyle";
import { joinClassNames } from "./classNames";

export interface BadgeProps extends ComponentProps<"span"> {
  tone?: BadgeTone;
  variant?: BadgeVariant;
  dot?: boolean;
}

export function Badge({ tone, variant, dot = false, className, children, ...rest }: BadgeProps) {
  const style = resolveBadgeStyle(tone, variant);
  return (
    <span
      {...rest}
      className={joinClassNames(
        "badge",
        `badge-tone-${style.tone}`,
        `badge-fill-${style.fill}`,
        className,
      )}
    >
      {dot && <span className="badge-dot" aria-hidden="true" />}
      {children}
    </span>
  );
}
