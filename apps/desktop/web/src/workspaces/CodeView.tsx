import { ChevronDown, FolderOpen, Plus, RotateCcw, SquareTerminal, X } from "lucide-react";
import { Suspense, useEffect, useMemo, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { codeViewKey, NEW_TERMINAL_HINT } from "../app/keys";
import { WorkspaceMenu } from "../app/WorkspaceMenu";
import { formatDateTime, formatRelativeTime } from "../lib/events/format";
import { errorCode } from "../lib/ipc/errors";
import type { TerminalRecord, Workspace } from "../lib/ipc/types";
import { preloadable } from "../lib/react/preloadable";
import { visibleText } from "../lib/text/visible";
import { Badge } from "../ui/Badge";
import { Button, IconButton } from "../ui/Button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuLabel, DropdownMenuTrigger } from "../ui/DropdownMenu";
import { Page } from "../ui/Page";
import { EmptyState, ErrorState, Skeleton } from "../ui/States";
import { Tooltip } from "../ui/Tooltip";
import { terminalLabels, terminalStatusText, terminalTone } from "./terminals";
import { useWorkspaces } from "./WorkspaceProvider";
import styles from "./CodeView.module.css";

// The terminal (xterm.js: about a third of the page's script) is not needed to draw the first
// screen, so its code loads apart: the shell preloads it once the window is drawn.
const TerminalView = preloadable(() => import("./TerminalView").then((module) => module.TerminalView));
export const preloadTerminalView = TerminalView.preload;

function NoWorkspace() {
  const { workspaces, openFolder, activate, remove, picking } = useWorkspaces();
  return (
    <Page title="Code" description="Open a project folder to work in it with real terminals." width="narrow">
      <EmptyState
        art={<FolderOpen />}
        title="Open a project folder"
        actions={
          <Button variant="primary" busy={picking} onClick={() => void openFolder()}>
            Open folder…
          </Button>
        }
        body="Zephalt starts terminals in the folder you choose, with the shells already installed on this computer. Opening or removing a workspace never changes your files."
      />
      {workspaces.length > 0 && (
        <section aria-labelledby="recent-workspaces" className={styles.recent}>
          <h2 id="recent-workspaces" className={styles.recentTitle}>
            Recent workspaces
          </h2>
          <ul className={styles.recentList}>
            {workspaces.map((w) => (
              <li key={w.id} className={styles.recentItem}>
                <div className={styles.recentText}>
                  <span className={styles.recentName}>{visibleText(w.name)}</span>
                  <Tooltip content={visibleText(w.rootPath)}>
                    <span className={styles.path}>{visibleText(w.displayPath)}</span>
                  </Tooltip>
                  {w.available ? (
                    <Tooltip content={formatDateTime(w.lastOpenedAt)}>
                      <span className={styles.when}>Opened {formatRelativeTime(w.lastOpenedAt)}</span>
                    </Tooltip>
                  ) : (
                    <Badge tone="danger">Folder not found</Badge>
                  )}
                </div>
                {w.available && (
                  <Button size="sm" aria-label={`Open ${w.name}`} onClick={() => void activate(w.id)}>
                    Open
                  </Button>
                )}
                <Tooltip content="Remove from Zephalt. The folder isn't touched.">
                  <IconButton
                    size="sm"
                    label={`Remove ${w.name} from Zephalt`}
                    icon={<X aria-hidden="true" />}
                    onClick={() => void remove(w)}
                  />
                </Tooltip>
              </li>
            ))}
          </ul>
        </section>
      )}
    </Page>
  );
}

function ShellMenu({ disabled }: { disabled: boolean }) {
  const { shells, createTerminal } = useWorkspaces();
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <IconButton size="sm" label="Choose a shell" icon={<ChevronDown aria-hidden="true" />} disabled={disabled} />
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" minWidth={14} onCloseAutoFocus={(event) => event.preventDefault()}>
        <DropdownMenuLabel>New terminal</DropdownMenuLabel>
        {shells.map((s) => (
          <DropdownMenuItem
            key={s.id}
            icon={<SquareTerminal aria-hidden="true" />}
            {...(s.isDefault ? { description: "Default" } : {})}
            onSelect={() => void createTerminal(s.id)}
          >
            {s.name}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

function TabBar({ workspace, labels }: { workspace: Workspace; labels: Map<string, string> }) {
  const { terminals, activeTerminalId, selectTerminal, closeTerminal, createTerminal, shells } = useWorkspaces();
  const list = useRef<HTMLDivElement>(null);
  const defaultShell = shells.find((s) => s.isDefault) ?? shells[0];
  const blocked = !workspace.available || shells.length === 0;
  const focusTab = (id: string) => document.getElementById(`terminal-tab-${id}`)?.focus();
  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (terminals.length === 0) return;
    const at = Math.max(
      0,
      terminals.findIndex((t) => t.id === activeTerminalId),
    );
    let target: TerminalRecord | undefined;
    switch (event.key) {
      case "ArrowRight":
        target = terminals[(at + 1) % terminals.length];
        break;
      case "ArrowLeft":
        target = terminals[(at - 1 + terminals.length) % terminals.length];
        break;
      case "Home":
        target = terminals[0];
        break;
      case "End":
        target = terminals[terminals.length - 1];
        break;
      case "Enter":
      case " ":
        event.preventDefault();
        if (activeTerminalId !== null) selectTerminal(activeTerminalId, true);
        return;
      case "Delete":
        event.preventDefault();
        if (activeTerminalId !== null) void closeTerminal(activeTerminalId);
        return;
      default:
        return;
    }
    event.preventDefault();
    if (target === undefined) return;
    selectTerminal(target.id, false);
    focusTab(target.id);
  };
  return (
    <div className={styles.tabBar}>
      <div
        ref={list}
        role="tablist"
        aria-label="Terminals"
        className={styles.tabs}
        data-empty={terminals.length === 0 ? "" : undefined}
        onKeyDown={onKeyDown}
      >
        {terminals.map((t) => {
          const label = labels.get(t.id) ?? t.title;
          const active = t.id === activeTerminalId;
          return (
            <Tooltip key={t.id} content={`${visibleText(label)} — ${terminalStatusText(t)}`}>
              <div
                id={`terminal-tab-${t.id}`}
                role="tab"
                aria-selected={active}
                aria-controls={workspace.available ? `terminal-panel-${t.id}` : undefined}
                tabIndex={active ? 0 : -1}
                data-status={t.status}
                className={styles.tab}
                onClick={() => selectTerminal(t.id, true)}
                onMouseDown={(event) => {
                  if (event.button === 1) {
                    event.preventDefault();
                    void closeTerminal(t.id);
                  }
                }}
              >
                <span className={styles.dot} data-tone={terminalTone(t)} aria-hidden="true" />
                <span className={styles.tabLabel}>{visibleText(label)}</span>
                {t.status !== "running" && <span className={styles.ended}>Ended</span>}
                <span
                  className={styles.tabClose}
                  aria-hidden="true"
                  onClick={(event) => {
                    event.stopPropagation();
                    void closeTerminal(t.id);
                  }}
                >
                  <X />
                </span>
              </div>
            </Tooltip>
          );
        })}
      </div>
      <Tooltip
        content={
          defaultShell !== undefined ? `New ${defaultShell.name} terminal (${NEW_TERMINAL_HINT})` : `New terminal (${NEW_TERMINAL_HINT})`
        }
      >
        <IconButton
          size="sm"
          label="New terminal"
          icon={<Plus aria-hidden="true" />}
          disabled={blocked}
          onClick={() => void createTerminal(null)}
        />
      </Tooltip>
      <ShellMenu disabled={blocked} />
    </div>
  );
}

function TerminalPanel({
  terminal,
  label,
  workspace,
  shown,
}: {
  terminal: TerminalRecord;
  label: string;
  workspace: Workspace;
  shown: boolean;
}) {
  const { restartTerminal, closeTerminal } = useWorkspaces();
  const actions = (size: "sm" | "md") => (
    <>
      <Button
        size="sm"
        variant={size === "md" ? "primary" : "secondary"}
        icon={<RotateCcw aria-hidden="true" />}
        onClick={() => void restartTerminal(terminal.id)}
      >
        Restart
      </Button>
      <Button size="sm" icon={<X aria-hidden="true" />} onClick={() => void closeTerminal(terminal.id)}>
        Close tab
      </Button>
    </>
  );
  return (
    <div
      id={`terminal-panel-${terminal.id}`}
      role="tabpanel"
      aria-labelledby={`terminal-tab-${terminal.id}`}
      className={styles.panel}
      hidden={!shown}
    >
      {terminal.status === "ended_by_app" ? (
        <EmptyState
          title="This terminal ended when Zephalt closed"
          actions={actions("md")}
          body={`Shells can't keep running after Zephalt exits. Restart starts a fresh ${visibleText(terminal.title)} in ${visibleText(workspace.displayPath)}.`}
        />
      ) : (
        <>
          <Suspense fallback={null}>
            <TerminalView terminal={terminal} label={label} shown={shown} />
          </Suspense>
          {terminal.status === "exited" && (
            <div className={styles.statusBar} role="status">
              <span>
                {terminalStatusText(terminal)}
                {terminal.exitCode === 0 ? "." : ""}
              </span>
              {actions("sm")}
            </div>
          )}
        </>
      )}
    </div>
  );
}

function useCodeViewKeys() {
  const { terminals, activeTerminalId, selectTerminal, closeTerminal } = useWorkspaces();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const action = codeViewKey(event);
      if (action === null) return;
      event.preventDefault();
      const at = terminals.findIndex((t) => t.id === activeTerminalId);
      if (action === "next" || action === "previous") {
        if (terminals.length === 0) return;
        const step = action === "next" ? 1 : -1;
        const target = at < 0 ? terminals[0]! : terminals[(at + step + terminals.length) % terminals.length]!;
        selectTerminal(target.id, true);
      } else if (action === "close") {
        if (activeTerminalId !== null) void closeTerminal(activeTerminalId);
      } else {
        const target = activeTerminalId !== null ? document.getElementById(`terminal-tab-${activeTerminalId}`) : null;
        (target ?? document.getElementById("code-actions"))?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [terminals, activeTerminalId, selectTerminal, closeTerminal]);
}

function WorkspaceView({ workspace }: { workspace: Workspace }) {
  const { terminals, activeTerminalId, shells, createTerminal, openFolder, remove } = useWorkspaces();
  const labels = useMemo(() => terminalLabels(terminals), [terminals]);
  const defaultShell = shells.find((s) => s.isDefault) ?? shells[0];
  useCodeViewKeys();
  let panels;
  if (!workspace.available) {
    panels = (
      <ErrorState
        title="This folder can't be found"
        actions={
          <>
            <Button onClick={() => void openFolder()}>Open another folder…</Button>
            <Button variant="danger" onClick={() => void remove(workspace)}>
              Remove from Zephalt
            </Button>
          </>
        }
        body={`${visibleText(workspace.displayPath)} was moved or deleted outside Zephalt. Terminals can't start until it's back. Removing the workspace only forgets it here.`}
      />
    );
  } else if (terminals.length === 0) {
    panels = (
      <EmptyState
        title="No terminals open"
        actions={
          defaultShell !== undefined ? (
            <Button variant="primary" onClick={() => void createTerminal(defaultShell.id)}>
              New {defaultShell.name} terminal
            </Button>
          ) : (
            <Button variant="primary" disabled>
              No shells found
            </Button>
          )
        }
        body={`Terminals start in ${visibleText(workspace.displayPath)}. Pick another shell from the arrow next to the plus button.`}
      />
    );
  } else {
    panels = terminals.map((t) => (
      <TerminalPanel
        key={`${t.id}:${t.startedAt}`}
        terminal={t}
        label={labels.get(t.id) ?? t.title}
        workspace={workspace}
        shown={t.id === activeTerminalId}
      />
    ));
  }
  return (
    <div className={styles.view}>
      <header className={styles.header}>
        <div className={styles.heading}>
          <h1 className={styles.title}>
            {visibleText(workspace.name)}
            {!workspace.available && <Badge tone="danger">Folder not found</Badge>}
          </h1>
          <Tooltip content={visibleText(workspace.rootPath)}>
            <span className={styles.path} data-selectable="">
              {visibleText(workspace.displayPath)}
            </span>
          </Tooltip>
        </div>
        <div id="code-actions" className={styles.actions} tabIndex={-1}>
          <WorkspaceMenu align="end" trigger={<Button size="sm">Switch workspace</Button>} />
          <Button size="sm" icon={<FolderOpen aria-hidden="true" />} onClick={() => void openFolder()}>
            Open folder…
          </Button>
        </div>
      </header>
      <TabBar workspace={workspace} labels={labels} />
      <div className={styles.panels}>{panels}</div>
    </div>
  );
}

// The Code surface.
export function CodeView() {
  const { state, error, active, retry, refresh } = useWorkspaces();
  useEffect(() => {
    void refresh();
  }, [refresh]);
  if (state === "loading") {
    return (
      <div className={styles.loading} role="status" aria-busy="true">
        <span className="visually-hidden">Loading workspaces</span>
        <Skeleton height="2rem" width="40%" />
        <Skeleton height="12rem" />
      </div>
    );
  }
  if (state === "error") {
    return (
      <Page title="Code" width="narrow">
        <ErrorState
          title="Workspaces couldn't load"
          code={error !== null ? errorCode(error) : undefined}
          actions={<Button onClick={retry}>Try again</Button>}
          body={`${error?.message || "Zephalt couldn't read its workspaces."} Your folders are unchanged.`}
        />
      </Page>
    );
  }
  if (active === null) return <NoWorkspace />;
  return <WorkspaceView key={active.id} workspace={active} />;
}
