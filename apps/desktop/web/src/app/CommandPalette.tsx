import { Command } from "cmdk";
import {
  ArrowRightLeft,
  ClipboardCopy,
  FolderOpen,
  FolderPlus,
  KeyRound,
  MessageSquarePlus,
  Monitor,
  Moon,
  PanelLeft,
  Rows3,
  Search,
  SquareTerminal,
  Sun,
  type LucideIcon,
} from "lucide-react";
import type { ThemeSetting } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useThreadsIntent } from "../runtime/ThreadsIntent";
import { useWorkspaces } from "../workspaces/WorkspaceProvider";
import { useDiagnosticsActions } from "./diagnostics";
import { MOD_HINT, NEW_TERMINAL_HINT } from "./keys";
import { useNavigation } from "./Navigation";
import { SURFACE_CATALOG, SURFACE_IDS, type SurfaceId } from "./surfaces";
import styles from "./AppShell.module.css";

export interface PaletteItem {
  id: string;
  label: string;
  icon: LucideIcon;
  keywords?: string[];
  hint?: string;
  current?: boolean;
  run(): void;
}

export interface PaletteGroup {
  heading: string;
  items: PaletteItem[];
}

const THEMES: { theme: ThemeSetting; label: string; icon: LucideIcon }[] = [
  { theme: "system", label: "Use system theme", icon: Monitor },
  { theme: "light", label: "Use light theme", icon: Sun },
  { theme: "dark", label: "Use dark theme", icon: Moon },
];

// The palette's groups for the present state.
export function usePaletteGroups(): PaletteGroup[] {
  const { settings, updateSettings } = useRuntime();
  const { navigate, surfaces } = useNavigation();
  const { request } = useThreadsIntent();
  const { workspaces, active, createTerminal, openFolder, activate } = useWorkspaces();
  const diagnostics = useDiagnosticsActions();
  const visible = (id: SurfaceId) => surfaces.some((s) => s.id === id && s.visible);
  const groups: PaletteGroup[] = [];

  if (visible("threads")) {
    groups.push({
      heading: "Threads",
      items: [
        { id: "new-thread", label: "New thread", icon: MessageSquarePlus, run: () => (navigate("threads"), request("new")) },
        { id: "search-threads", label: "Search threads", icon: Search, run: () => (navigate("threads"), request("search")) },
      ],
    });
  }
  groups.push({
    heading: "Go to",
    items: SURFACE_IDS.filter(visible).map((id) => ({
      id: `go-${id}`,
      label: SURFACE_CATALOG[id].label,
      icon: SURFACE_CATALOG[id].icon,
      keywords: [SURFACE_CATALOG[id].summary],
      run: () => navigate(id),
    })),
  });

  const code: PaletteItem[] = [];
  if (active !== null && active.available) {
    code.push({
      id: "new-terminal",
      label: "New terminal",
      icon: SquareTerminal,
      keywords: ["shell", "console", "command line", active.name],
      hint: NEW_TERMINAL_HINT,
      run: () => {
        navigate("code");
        void createTerminal(null);
      },
    });
  }
  code.push({
    id: "open-folder",
    label: "Open folder…",
    icon: FolderPlus,
    keywords: ["workspace", "project", "folder"],
    run: () => void openFolder().then((opened) => opened !== null && navigate("code")),
  });
  for (const w of workspaces) {
    if (w.id === active?.id || !w.available) continue;
    code.push({
      id: `switch-${w.id}`,
      label: `Switch to ${w.name}`,
      icon: ArrowRightLeft,
      keywords: ["switch workspace", w.displayPath],
      run: () => void activate(w.id).then((ok) => ok && navigate("code")),
    });
  }
  groups.push({ heading: "Code", items: code });

  const compact = settings.density === "compact";
  groups.push({
    heading: "Appearance",
    items: [
      ...THEMES.map(({ theme, label, icon }) => ({
        id: `theme-${theme}`,
        label,
        icon,
        current: settings.theme === theme,
        run: () => void updateSettings({ theme }),
      })),
      {
        id: "density",
        label: compact ? "Use comfortable density" : "Use compact density",
        icon: Rows3,
        run: () => void updateSettings({ density: compact ? "comfortable" : "compact" }),
      },
      {
        id: "sidebar",
        label: settings.sidebarCollapsed ? "Expand sidebar" : "Collapse sidebar",
        icon: PanelLeft,
        hint: `${MOD_HINT} B`,
        run: () => void updateSettings({ sidebarCollapsed: !settings.sidebarCollapsed }),
      },
    ],
  });
  groups.push({
    heading: "Diagnostics",
    items: [
      { id: "copy-report", label: "Copy diagnostic report", icon: ClipboardCopy, run: () => void diagnostics.copyReport() },
      { id: "open-logs", label: "Open logs folder", icon: FolderOpen, run: () => void diagnostics.openLogs() },
      { id: "check-store", label: "Check credential store", icon: KeyRound, run: () => void diagnostics.checkSecureStore() },
    ],
  });
  return groups;
}

export function CommandPalette({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const groups = usePaletteGroups();
  return (
    <Command.Dialog
      open={open}
      onOpenChange={onOpenChange}
      label="Command palette"
      loop
      overlayClassName={styles.paletteOverlay}
      contentClassName={styles.palette}
    >
      <Command.Input className={styles.paletteInput} placeholder="Search commands and destinations" />
      <Command.List className={styles.paletteList}>
        <Command.Empty className={styles.paletteEmpty}>No matching commands.</Command.Empty>
        {groups.map((group) => (
          <Command.Group key={group.heading} heading={group.heading} className={styles.paletteGroup}>
            {group.items.map((item) => {
              const Icon = item.icon;
              return (
                <Command.Item
                  key={item.id}
                  value={item.label}
                  keywords={item.keywords}
                  className={styles.paletteItem}
                  onSelect={() => {
                    onOpenChange(false);
                    item.run();
                  }}
                >
                  <Icon className={styles.navIcon} aria-hidden="true" />
                  <span className={styles.navLabel}>{item.label}</span>
                  {item.current === true && <span className={styles.currentTag}>Current</span>}
                  {item.hint !== undefined && <kbd className={styles.hint}>{item.hint}</kbd>}
                </Command.Item>
              );
            })}
          </Command.Group>
        ))}
      </Command.List>
    </Command.Dialog>
  );
}
