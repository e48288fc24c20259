import type { ComponentProps, KeyboardEvent } from "react";
import { joinClassNames } from "./classNames";

export interface InputProps extends ComponentProps<"input"> {
  error?: boolean;
  /** Called on Enter, before `onKeyDown`; Enter is not consumed. */
  onEnter?: (event: KeyboardEvent<HTMLInputElement>) => void;
}

export function Input({ error = false, onEnter, onKeyDown, className, ...rest }: InputProps) {
  return (
    <input
      {...rest}
      aria-invalid={error ? "true" : undefined}
      className={joinClassNames("input", error && "input-error", className)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && onEnter) onEnter(event);
        onKeyDown?.(event);
      }}
    />
  );
}
