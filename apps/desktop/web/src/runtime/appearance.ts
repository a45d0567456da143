// Applies the appearance settings to the document element, which the stylesheet keys its tokens on.
import type { Settings } from "../lib/ipc/types";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: Settings["theme"], prefersDark: boolean): "light" | "dark" {
  if (theme === "light" || theme === "dark") return theme;
  return prefersDark ? "dark" : "light";
}

export function applyAppearance(settings: Settings, prefersDark: boolean, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-theme", resolveTheme(settings.theme, prefersDark));
  root.setAttribute("data-density", settings.density);
  if (settings.motion === "reduced" || settings.motion === "full") root.setAttribute("data-motion", settings.motion);
  else root.removeAttribute("data-motion");
}
