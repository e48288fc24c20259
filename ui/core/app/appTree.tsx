import { StrictMode } from "react";
import { AppRoot } from "./AppRoot";

/**
 * The page's whole React tree. The page renders it, and the build renders it
 * once ahead of time into the document (prerender.tsx), so both must be this
 * one element for hydration to adopt the prerendered markup.
 */
export function appTree() {
  return (
    <StrictMode>
      <AppRoot />
    </StrictMode>
  );
}
