import type { ComponentProps } from "react";
import { joinClassNames } from "./classNames";

export function Textarea({ className, ...rest }: ComponentProps<"textarea">) {
  return <textarea {...rest} className={joinClassNames("input", "textarea", className)} />;
}
