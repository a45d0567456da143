import "@fontsource-variable/lexend-deca";
import "@fontsource-variable/lexend-exa";
import "@fontsource-variable/lexend-giga";
import "@fontsource-variable/jetbrains-mono";
import "./styles/tokens.css";
import "./styles/base.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BootGate } from "./boot/BootGate";

const root = document.getElementById("root");
if (root === null) throw new Error("Zephalt: #root element missing from index.html");
createRoot(root).render(
  <StrictMode>
    <BootGate />
  </StrictMode>,
);
