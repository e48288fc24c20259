import "./entryStart";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles/index.css";
import { applyStoredTheme } from "../settings/startupTasks";
import { AppRoot } from "./AppRoot";
import { markStartup } from "./startupMarks";

const container = document.getElementById("root");
if (!container) throw new Error("page document has no #root element");

applyStoredTheme();

markStartup("render-start");
createRoot(container).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
