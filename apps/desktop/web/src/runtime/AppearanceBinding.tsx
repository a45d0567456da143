import { useEffect, useState, type ReactNode } from "react";
import { applyAppearance, DARK_QUERY, systemPrefersDark } from "./appearance";
import { useRuntime } from "./RuntimeProvider";

function useSystemPrefersDark(): boolean {
  const [dark, setDark] = useState(systemPrefersDark);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => setDark(query.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return dark;
}

// Keeps the document's attributes and the native window's theme in step with the settings.
export function AppearanceBinding({ children }: { children: ReactNode }) {
  const { client, settings } = useRuntime();
  const prefersDark = useSystemPrefersDark();

  useEffect(() => {
    applyAppearance(settings, prefersDark);
  }, [settings, prefersDark]);

  useEffect(() => {
    void client.setNativeTheme(settings.theme === "system" ? null : settings.theme);
  }, [client, settings.theme]);

  return <>{children}</>;
}
