// The page until the full interface lands: it connects to the host, shows who it is and asks the
// host to show the window.
import "./style.css";

function render(title, detail) {
  const root = document.getElementById("root");
  const box = document.createElement("div");
  box.className = "placeholder";
  const heading = document.createElement("h1");
  heading.textContent = title;
  const line = document.createElement("p");
  line.textContent = detail;
  box.append(heading, line);
  root.replaceChildren(box);
}

// A hidden web view runs no animation frames, so the window is asked for from a timer then.
function whenPainted(callback) {
  if (document.visibilityState === "hidden") setTimeout(callback, 0);
  else requestAnimationFrame(() => callback());
}

async function start() {
  const core = await import("./host/core.js");
  if (!core.isInHost()) {
    render("Zephalt", "Open this page from the Zephalt desktop app.");
    return;
  }
  await import("./host/window.js");
  try {
    const boot = await core.invoke("boot", {});
    render("Zephalt", `Version ${boot.info.version}`);
  } catch (error) {
    render("Zephalt", "Zephalt could not start.");
  }
  whenPainted(() => {
    core.invoke("window_ready", {}).catch(() => {});
  });
}

start();
