import { useCallback, useEffect, useState } from "react";
import { ApprovalsAnnouncer } from "../permissions/ApprovalsAnnouncer";
import { ApprovalsSheet } from "../permissions/ApprovalsSheet";
import { Dashboard } from "../dashboard/DashboardPage";
import { ProvidersPage } from "../providers/ProvidersPage";
import { SettingsPage } from "../settings/SettingsPage";
import { useRuntime } from "../runtime/RuntimeProvider";
import { ThreadsPage } from "../threads/ThreadsPage";
import { CodeView, preloadTerminalView } from "../workspaces/CodeView";
import { useWorkspaces } from "../workspaces/WorkspaceProvider";
import { CommandPalette } from "./CommandPalette";
import { isNewTerminalKey, isPaletteKey, isSidebarKey } from "./keys";
import { useNavigation } from "./Navigation";
import { Sidebar } from "./Sidebar";
import { SURFACE_CATALOG, type SurfaceId } from "./surfaces";
import { UnbuiltSurface } from "./UnbuiltSurface";
import styles from "./AppShell.module.css";

function Surface({ id }: { id: SurfaceId }) {
  switch (id) {
    case "settings":
      return <SettingsPage />;
    case "providers":
      return <ProvidersPage />;
    case "code":
      return <CodeView />;
    case "threads":
      return <ThreadsPage />;
    case "dashboard":
      return <Dashboard />;
    default:
      return <UnbuiltSurface id={id} />;
  }
}

// The new-terminal shortcut and palette item: go to Code, then start the default shell when the
// active workspace's folder exists, or pick a folder when there is no workspace.
export function useNewTerminal() {
  const { navigate } = useNavigation();
  const { active, createTerminal, openFolder } = useWorkspaces();
  return useCallback(() => {
    navigate("code");
    if (active === null) void openFolder();
    else if (active.available) void createTerminal(null);
  }, [navigate, active, createTerminal, openFolder]);
}

export function useShellShortcuts(openPalette: () => void) {
  const { settings, updateSettings } = useRuntime();
  const newTerminal = useNewTerminal();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isPaletteKey(event)) {
        event.preventDefault();
        openPalette();
      } else if (isSidebarKey(event)) {
        event.preventDefault();
        void updateSettings({ sidebarCollapsed: !settings.sidebarCollapsed });
      } else if (isNewTerminalKey(event) && !event.defaultPrevented) {
        event.preventDefault();
        newTerminal();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openPalette, updateSettings, settings.sidebarCollapsed, newTerminal]);
}

// The terminal's code loads once the first frame of the application is drawn (a hidden window
// draws no frames: then once it is shown), so that it neither delays that frame nor keeps anyone
// waiting who opens a terminal. A failed load shows when a terminal is drawn.
function usePreloadedTerminal() {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void preloadTerminalView().catch(() => {}), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
}

// The application's frame: sidebar, the current surface, the palette and the approvals overlays.
export function AppShell() {
  const { settings, info } = useRuntime();
  const { current } = useNavigation();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const openPalette = useCallback(() => setPaletteOpen(true), []);
  useShellShortcuts(openPalette);
  usePreloadedTerminal();
  return (
    <div className={styles.shell} data-version={info.version} data-sidebar={settings.sidebarCollapsed ? "collapsed" : "expanded"}>
      <a className={styles.skipLink} href="#main">
        Skip to content
      </a>
      <Sidebar onSearch={openPalette} />
      <main
        id="main"
        className={styles.main}
        tabIndex={-1}
        aria-label={SURFACE_CATALOG[current].label}
        data-surface={current}
        data-fill={current === "code" || current === "threads" ? "" : undefined}
      >
        <Surface id={current} />
      </main>
      <CommandPalette open={paletteOpen} onOpenChange={setPaletteOpen} />
      <ApprovalsSheet />
      <ApprovalsAnnouncer />
    </div>
  );
}
