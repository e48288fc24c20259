import "./entryStart";
import { createRoot, hydrateRoot } from "react-dom/client";
import "../../styles/index.css";
import { SessionStore } from "../api/session";
import { applyStoredTheme } from "../settings/startupTasks";
import { appTree } from "./appTree";
import { markStartup } from "./startupMarks";

const container = document.getElementById("root");
if (!container) throw new Error("page document has no #root element");

applyStoredTheme();

markStartup("render-start");
// The built document carries the login form, painted before this module was
// loaded (boot.ts): without a stored session the page adopts it. With one the
// first screen is the workbench: the boot script has kept the form hidden and
// shows the shell's frame, until the root has drawn its own.
if (SessionStore.get() === null && container.hasChildNodes()) {
  hydrateRoot(container, appTree());
} else {
  container.replaceChildren();
  createRoot(container).render(appTree());
}
