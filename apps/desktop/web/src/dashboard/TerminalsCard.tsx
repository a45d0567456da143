import { Terminal } from "lucide-react";
import { useNavigation } from "../app/Navigation";
import type { TerminalRecord, Workspace } from "../lib/ipc/types";
import { Button } from "../ui/Button";
import { Section } from "../ui/Section";
import { ErrorState, LoadingSkeletons } from "../ui/States";
import { Tooltip } from "../ui/Tooltip";
import { terminalLabels } from "../workspaces/terminals";
import { useWorkspaces } from "../workspaces/WorkspaceProvider";
import { useDashboardData } from "./DashboardData";
import { durationText, timeOf, type ThreadView } from "./model";
import styles from "./Dashboard.module.css";

export interface TerminalGroup {
  workspaceId: string;
  heading: string;
  displayPath: string | null;
  terminals: { terminal: TerminalRecord; title: string }[];
}

// Running terminals by workspace: groups in the order of the workspace list, unknown workspaces
// last; terminals keep their order.
export function groupTerminals(
  terminals: readonly TerminalRecord[],
  workspaces: readonly Pick<Workspace, "id" | "name" | "displayPath">[],
  threads: readonly Pick<ThreadView, "workspaceId" | "workspaceName">[],
): TerminalGroup[] {
  const byWorkspace = new Map<string, TerminalRecord[]>();
  for (const t of terminals) byWorkspace.set(t.workspaceId, [...(byWorkspace.get(t.workspaceId) ?? []), t]);
  const order = new Map(workspaces.map((w, i) => [w.id, i]));
  const ids = [...byWorkspace.keys()].sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
  return ids.map((id) => {
    const listed = workspaces.find((w) => w.id === id);
    const members = byWorkspace.get(id)!;
    const labels = terminalLabels(members);
    return {
      workspaceId: id,
      heading: listed?.name || threads.find((t) => t.workspaceId === id)?.workspaceName || "Workspace",
      displayPath: listed?.displayPath ?? null,
      terminals: members.map((terminal) => ({ terminal, title: labels.get(terminal.id) ?? terminal.title })),
    };
  });
}

export function TerminalsCard({ now }: { now: number }) {
  const { terminals, threads } = useDashboardData();
  const { workspaces, active, activate, selectTerminal } = useWorkspaces();
  const { navigate } = useNavigation();
  const state = terminals.state;
  if (state.kind === "unavailable") return null;

  const show = async (terminal: TerminalRecord) => {
    if (active?.id !== terminal.workspaceId && !(await activate(terminal.workspaceId))) return;
    navigate("code");
    selectTerminal(terminal.id, true, terminal.workspaceId);
  };

  let body;
  if (state.kind === "loading") {
    body = <LoadingSkeletons label="Loading terminals" count={2} className={styles.skeletons} />;
  } else if (state.kind === "error") {
    body = (
      <ErrorState
        title="Terminals couldn't load"
        body={state.error.message}
        actions={<Button onClick={terminals.reload}>Try again</Button>}
      />
    );
  } else {
    const running = state.data.filter((t) => t.status === "running");
    const loadedThreads = threads.state.kind === "ready" ? threads.state.data : [];
    const groups = groupTerminals(running, workspaces, loadedThreads);
    body =
      groups.length === 0 ? (
        <p className={styles.muted}>No terminals are running.</p>
      ) : (
        groups.map((group) => (
          <div key={group.workspaceId} className={styles.terminalGroup}>
            <h3 className={styles.groupHeading}>
              {group.displayPath !== null ? (
                <Tooltip content={group.displayPath}>
                  <span tabIndex={0}>{group.heading}</span>
                </Tooltip>
              ) : (
                group.heading
              )}
            </h3>
            <ul className={styles.terminalList}>
              {group.terminals.map(({ terminal, title }) => {
                const started = timeOf(terminal.startedAt);
                return (
                  <li key={terminal.id} className={styles.terminalRow}>
                    <Terminal aria-hidden="true" />
                    <span className={styles.terminalTitle}>{title}</span>
                    {!Number.isNaN(started) && (
                      <span className={styles.muted}>
                        <span className="visually-hidden">Running for </span>
                        {durationText(Math.max(0, now - started))}
                      </span>
                    )}
                    <Button size="sm" variant="ghost" aria-label={`Show ${title} in ${group.heading}`} onClick={() => void show(terminal)}>
                      Show
                    </Button>
                  </li>
                );
              })}
            </ul>
          </div>
        ))
      );
  }
  return (
    <Section id="terminals" title="Terminals">
      {body}
    </Section>
  );
}
