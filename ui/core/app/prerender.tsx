import { renderToString } from "react-dom/server";
import { appTree } from "./appTree";

/**
 * The markup of the first screen without a stored session (the login form),
 * rendered by the build into the document so that the form is painted before
 * the page's module has loaded; the page then hydrates it. Build-time only:
 * nothing in the page imports this module.
 */
export function renderFirstScreen(): string {
  return renderToString(appTree());
}
