import { useSyncExternalStore } from "react";

function read(): "light" | "dark" {
  return document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark";
}

function subscribe(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  return () => observer.disconnect();
}

// "light" exactly when the document element's data-theme is "light"; follows every change of it.
export function useResolvedTheme(): "light" | "dark" {
  return useSyncExternalStore(subscribe, read, () => "dark");
}
