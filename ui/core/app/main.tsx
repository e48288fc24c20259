import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles/index.css";
import { AppRoot } from "./AppRoot";

const container = document.getElementById("root");
if (!container) throw new Error("page document has no #root element");

createRoot(container).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
