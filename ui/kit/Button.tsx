import type { ComponentProps } from "react";
import { joinClassNames } from "./classNames";

export type ButtonVariant = "default" | "outline" | "secondary" | "ghost" | "destructive";
export type ButtonSize = "sm" | "md" | "lg" | "icon";

export interface ButtonProps extends ComponentProps<"button"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Disables the button and shows a spinner before the content. */
  loading?: boolean;
  block?: boolean;
}

export function Button({
  variant = "default",
  size = "md",
  loading = false,
  block = false,
  disabled,
  className,
  type,
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type ?? "button"}
      disabled={Boolean(disabled) || loading}
      aria-busy={loading ? "true" : undefined}
      className={joinClassNames(
        "btn",
        `btn-variant-${variant}`,
        `btn-size-${size}`,
        block && "btn-block",
        loading && "btn-loading",
        className,
      )}
    >
      {loading && <span className="btn-spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}
