import "./moduleEvaluated";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles/index.css";
import { SessionStore } from "../api/session";
import { applyStoredTheme } from "../settings/startupTasks";
import { AppRoot } from "./AppRoot";
import { markStartup } from "./startupMarks";
import { loadWorkbench } from "./workbenchLoader";

const container = document.getElementById("root");
if (!container) throw new Error("page document has no #root element");

// With a stored session the shell is the first screen: fetch it while the
// root renders.
if (SessionStore.get() !== null) void loadWorkbench();
applyStoredTheme();

markStartup("render-start");
createRoot(container).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
