import {
  ChevronsUpDown,
  FolderClosed,
  PanelLeftClose,
  PanelLeftOpen,
  Search,
  ShieldAlert,
  ShieldCheck,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { ProductMark, Wordmark } from "../ui/Lettering";
import { Tooltip } from "../ui/Tooltip";
import { useRuntime } from "../runtime/RuntimeProvider";
import { usePermissions } from "../permissions/PermissionsProvider";
import { useWorkspaces } from "../workspaces/WorkspaceProvider";
import { MOD_HINT } from "./keys";
import { useNavigation } from "./Navigation";
import { buildText, SIDEBAR_ORDER, SURFACE_CATALOG, type SurfaceId } from "./surfaces";
import { WorkspaceMenu } from "./WorkspaceMenu";
import styles from "./AppShell.module.css";

export function approvalsBadge(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export function approvalsName(count: number): string {
  return count === 0 ? "Approvals, none waiting" : `Approvals, ${count} waiting`;
}

interface NavButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  icon: LucideIcon;
  label: string;
  collapsed: boolean;
  hint?: string;
  badge?: string;
  current?: boolean;
  tone?: "muted" | "warning" | "highlight";
  after?: ReactNode;
}

const NavButton = forwardRef<HTMLButtonElement, NavButtonProps>(function NavButton(
  { icon: Icon, label, collapsed, hint, badge, current = false, tone, after, ...rest },
  ref,
) {
  const name = rest["aria-label"] ?? label;
  const button = (
    <button
      ref={ref}
      type="button"
      className={styles.navButton}
      aria-current={current ? "page" : undefined}
      aria-label={collapsed ? name : rest["aria-label"]}
      data-tone={tone}
      {...rest}
    >
      <Icon className={styles.navIcon} aria-hidden="true" />
      {!collapsed && <span className={styles.navLabel}>{label}</span>}
      {!collapsed && after}
      {!collapsed && hint !== undefined && <kbd className={styles.hint}>{hint}</kbd>}
      {badge !== undefined &&
        (collapsed ? (
          <span className={styles.badgeDot} aria-hidden="true" />
        ) : (
          <span className={styles.badge} aria-hidden="true">
            {badge}
          </span>
        ))}
    </button>
  );
  if (!collapsed) return button;
  return (
    <Tooltip side="right" content={hint !== undefined ? `${label} (${hint})` : name}>
      {button}
    </Tooltip>
  );
});

export function Sidebar({ onSearch }: { onSearch: () => void }) {
  const { info, settings, updateSettings } = useRuntime();
  const { current, navigate, surfaces } = useNavigation();
  const { active, state: workspacesState } = useWorkspaces();
  const { pending, settings: permissionSettings, setPanelOpen } = usePermissions();
  const collapsed = settings.sidebarCollapsed;
  const visible = (id: SurfaceId) => surfaces.find((s) => s.id === id && s.visible);
  const shown = SIDEBAR_ORDER.map(visible).filter((s) => s !== undefined && s.state !== "gated");
  const gated = SIDEBAR_ORDER.map(visible).filter((s) => s !== undefined && s.state === "gated");
  const waiting = pending.length;
  const toggleLabel = collapsed ? "Expand sidebar" : "Collapse sidebar";
  const workspaceName = active?.name ?? "No workspace";

  const surfaceList = (list: typeof shown, tone?: "muted") => (
    <ul className={styles.navList}>
      {list.map((s) => (
        <li key={s!.id}>
          <NavButton
            icon={SURFACE_CATALOG[s!.id].icon}
            label={SURFACE_CATALOG[s!.id].label}
            collapsed={collapsed}
            current={current === s!.id}
            tone={tone}
            onClick={() => navigate(s!.id)}
          />
        </li>
      ))}
    </ul>
  );

  // The menu's trigger lends this button its handlers and state.
  const switcher = (
    <button
      type="button"
      className={styles.navButton}
      disabled={workspacesState === "loading"}
      aria-label={collapsed ? `Workspace: ${workspaceName}` : undefined}
    >
      <FolderClosed className={styles.navIcon} aria-hidden="true" />
      {!collapsed && (
        <span className={styles.switcherText}>
          <span className={styles.caption}>Workspace</span>
          <span className={styles.navLabel}>{workspaceName}</span>
        </span>
      )}
      {!collapsed && <ChevronsUpDown className={styles.navIcon} aria-hidden="true" />}
    </button>
  );

  return (
    <nav className={styles.sidebar} aria-label="Primary" data-collapsed={collapsed ? "" : undefined}>
      <div className={styles.brand}>
        <ProductMark size={22} />
        {!collapsed && <Wordmark />}
      </div>
      <WorkspaceMenu
        side={collapsed ? "right" : "bottom"}
        onChosen={() => navigate("code")}
        trigger={switcher}
        {...(collapsed ? { tooltip: active !== null ? `Workspace: ${active.name}` : "Open a workspace" } : {})}
      />
      <NavButton icon={Search} label="Search" hint={`${MOD_HINT} K`} collapsed={collapsed} onClick={onSearch} />
      {surfaceList(shown)}
      {gated.length > 0 && (
        <div className={styles.group} role="group" aria-label="In development">
          {collapsed ? <hr className={styles.divider} /> : <p className={styles.groupLabel}>In development</p>}
          {surfaceList(gated, "muted")}
        </div>
      )}
      <div className={styles.footer}>
        {permissionSettings?.defaultMode === "bypass" && (
          <NavButton
            icon={TriangleAlert}
            label="Bypass is on"
            aria-label="Bypass is on for new threads. Open permission settings"
            collapsed={collapsed}
            tone="warning"
            onClick={() => navigate("settings")}
          />
        )}
        <NavButton
          icon={waiting > 0 ? ShieldAlert : ShieldCheck}
          label="Approvals"
          aria-label={approvalsName(waiting)}
          collapsed={collapsed}
          badge={waiting > 0 ? approvalsBadge(waiting) : undefined}
          tone={waiting > 0 ? "highlight" : undefined}
          onClick={() => setPanelOpen(true)}
        />
        {visible("settings") !== undefined && (
          <NavButton
            icon={SURFACE_CATALOG.settings.icon}
            label="Settings"
            collapsed={collapsed}
            current={current === "settings"}
            onClick={() => navigate("settings")}
          />
        )}
        <div className={styles.buildRow}>
          {!collapsed && <span className={styles.buildText}>{buildText(info)}</span>}
          <Tooltip side="right" content={`${toggleLabel} (${MOD_HINT} B)`}>
            <button
              type="button"
              className={styles.iconButton}
              aria-label={toggleLabel}
              onClick={() => void updateSettings({ sidebarCollapsed: !collapsed })}
            >
              {collapsed ? <PanelLeftOpen aria-hidden="true" /> : <PanelLeftClose aria-hidden="true" />}
            </button>
          </Tooltip>
        </div>
      </div>
    </nav>
  );
}
