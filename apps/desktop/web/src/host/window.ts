// Window operations: the native frame's theme.
import { invoke } from "./core";

export type NativeTheme = "dark" | "light" | null;

export interface HostWindow {
  readonly label: string;
  // theme: "dark", "light" or null (follow the system).
  setTheme(theme: NativeTheme): Promise<void>;
}

export function getCurrentWindow(): HostWindow {
  const label = "main";
  return {
    label,
    setTheme: (theme) => invoke<void>("plugin:window|set_theme", { label, value: theme }),
  };
}
