// Window operations: the native frame's theme.
import { invoke } from "./core.js";

// theme: "dark", "light" or null (follow the system).
export function setTheme(theme) {
  return invoke("plugin:window|set_theme", { label: "main", value: theme });
}
