import type { TerminalRecord } from "../lib/ipc/types";
import type { StatusTone } from "../ui/States";

// Labels in list order: a repeated title gets " (2)", " (3)"... after its first use.
export function terminalLabels(terminals: readonly Pick<TerminalRecord, "id" | "title">[]): Map<string, string> {
  const seen = new Map<string, number>();
  const labels = new Map<string, string>();
  for (const t of terminals) {
    const n = (seen.get(t.title) ?? 0) + 1;
    seen.set(t.title, n);
    labels.set(t.id, n === 1 ? t.title : `${t.title} (${n})`);
  }
  return labels;
}

export function terminalStatusText(t: Pick<TerminalRecord, "status" | "exitCode">): string {
  if (t.status === "running") return "Running";
  if (t.status === "ended_by_app") return "Ended when Zephalt closed";
  return t.exitCode === null || t.exitCode === 0 ? "Exited" : `Exited with code ${t.exitCode}`;
}

export function terminalTone(t: Pick<TerminalRecord, "status" | "exitCode">): StatusTone {
  if (t.status === "running") return "live";
  if (t.status === "exited" && t.exitCode !== null && t.exitCode !== 0) return "danger";
  return "idle";
}

// The active terminal: the local pick when it belongs to this workspace and is listed, else the
// workspace's stored choice when listed, else the first terminal.
export function activeTerminalId(
  workspace: { id: string; activeTerminalId: string | null } | null,
  terminals: readonly { id: string }[],
  selection: { workspaceId: string; terminalId: string } | null,
): string | null {
  if (workspace === null) return null;
  const listed = (id: string | null) => id !== null && terminals.some((t) => t.id === id);
  if (selection !== null && selection.workspaceId === workspace.id && listed(selection.terminalId)) return selection.terminalId;
  if (listed(workspace.activeTerminalId)) return workspace.activeTerminalId;
  return terminals[0]?.id ?? null;
}
