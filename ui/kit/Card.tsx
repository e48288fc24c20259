import type { ComponentProps } from "react";
import { joinClassNames } from "./classNames";

export function Card({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={joinClassNames("card", className)} />;
}
