import type { ComponentProps } from "react";
import { joinClassNames } from "./classNames";

export function Label({ className, ...rest }: ComponentProps<"label">) {
  return <label {...rest} className={joinClassNames("label", className)} />;
}
