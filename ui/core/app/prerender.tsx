import { renderToString } from "react-dom/server";
import { appTree } from "./appTree";
import { START_PAGE } from "./nav";
import { LoadingShell } from "./ShellFrame";

/**
 * The markup of the first screen without a stored session (the login form),
 * rendered by the build into the document so that the form is painted before
 * the page's module has loaded; the page then hydrates it. Build-time only:
 * nothing in the page imports this module.
 */
export function renderFirstScreen(): string {
  return renderToString(appTree());
}

/**
 * The shell's frame with "加载中…", which the document shows instead of the
 * form when a session is stored (boot.ts), until the page has drawn its own.
 */
export function renderBootShell(): string {
  return renderToString(<LoadingShell page={START_PAGE} />);
}
