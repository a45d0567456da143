// What the dashboard computes from the loaded threads, approvals and terminals.
import {
  Brain,
  Circle,
  CircleCheck,
  CirclePause,
  CircleStop,
  CircleX,
  CloudOff,
  Eye,
  FlaskConical,
  Hourglass,
  MessageCircleQuestionMark,
  PencilLine,
  Play,
  RotateCw,
  ShieldAlert,
  Sparkles,
  SquareTerminal,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { joinNames } from "../lib/events/format";
import type { StatusTone } from "../ui/States";
import type { ThreadView } from "../threads/types";

export type { ThreadView };

export type StatusGroup = "attention" | "working" | "waiting" | "idle" | "finished";

export interface StatusInfo {
  label: string;
  tone: StatusTone;
  group: StatusGroup;
  icon: LucideIcon;
}

export const STATUSES: Record<string, StatusInfo> = {
  starting: { label: "Starting", tone: "live", group: "working", icon: Play },
  active: { label: "Working", tone: "live", group: "working", icon: Sparkles },
  thinking: { label: "Thinking", tone: "live", group: "working", icon: Brain },
  running_tool: { label: "Using a tool", tone: "live", group: "working", icon: Wrench },
  running_command: { label: "Running command", tone: "live", group: "working", icon: SquareTerminal },
  editing: { label: "Editing files", tone: "live", group: "working", icon: PencilLine },
  testing: { label: "Testing", tone: "live", group: "working", icon: FlaskConical },
  reviewing: { label: "Reviewing", tone: "live", group: "working", icon: Eye },
  recovering: { label: "Recovering", tone: "waiting", group: "working", icon: RotateCw },
  waiting_for_permission: { label: "Needs approval", tone: "waiting", group: "attention", icon: ShieldAlert },
  waiting_for_user: { label: "Needs your reply", tone: "waiting", group: "attention", icon: MessageCircleQuestionMark },
  waiting_for_dependency: { label: "Blocked", tone: "idle", group: "waiting", icon: Hourglass },
  idle: { label: "Idle", tone: "idle", group: "idle", icon: Circle },
  paused: { label: "Paused", tone: "idle", group: "idle", icon: CirclePause },
  offline: { label: "Offline", tone: "danger", group: "idle", icon: CloudOff },
  completed: { label: "Completed", tone: "success", group: "finished", icon: CircleCheck },
  failed: { label: "Failed", tone: "danger", group: "finished", icon: CircleX },
  interrupted: { label: "Stopped", tone: "idle", group: "finished", icon: CircleStop },
};

// A status this page does not know is shown by its name and rests with the idle threads.
export function statusInfo(status: string): StatusInfo {
  return STATUSES[status] ?? { label: status, tone: "idle", group: "idle", icon: Circle };
}

export const FINAL_STATUSES: ReadonlySet<string> = new Set(["completed", "failed", "interrupted"]);
export const GROUP_RANK: Record<StatusGroup, number> = { attention: 0, working: 1, waiting: 2, idle: 3, finished: 4 };

export const isWorking = (status: string) => STATUSES[status]?.group === "working";
export const isFinal = (status: string) => FINAL_STATUSES.has(status);

export const MODE_DESCRIPTIONS: Record<string, string> = {
  plan: "Read and plan only; nothing changes without a new mode",
  approve: "Asks before changing files or running commands",
  auto: "Runs routine work; asks for anything consequential",
  bypass: "Runs without asking, except actions that leave this machine",
  custom: "Follows a custom permission profile",
};

export type ThreadAction = "open" | "interrupt" | "resume" | "retry" | "stop" | "archive";

export const ACTION_LABELS: Record<ThreadAction, string> = {
  open: "Open",
  interrupt: "Pause",
  resume: "Resume",
  retry: "Retry",
  stop: "Stop",
  archive: "Archive",
};

// The actions a thread's status allows, in the order they are shown.
export function actionsFor(status: string): ThreadAction[] {
  const working = isWorking(status);
  const offered: ThreadAction[] = ["open"];
  if (working || status === "waiting_for_permission" || status === "waiting_for_dependency") offered.push("interrupt");
  if (status === "paused" || status === "interrupted" || status === "offline") offered.push("resume");
  if (status === "failed") offered.push("retry");
  if (working || ["waiting_for_permission", "waiting_for_user", "waiting_for_dependency", "paused", "idle"].includes(status))
    offered.push("stop");
  if (["completed", "failed", "interrupted", "idle"].includes(status)) offered.push("archive");
  return offered;
}

export type Resource = "threads" | "terminals";

// What an event of a kind can change among the dashboard's lists.
export function resourcesFor(kind: string): Resource[] {
  if (kind.startsWith("workspace.")) return ["threads", "terminals"];
  if (kind.startsWith("shell.")) return ["terminals"];
  if (
    kind.startsWith("thread.") ||
    kind.startsWith("tool.") ||
    kind.startsWith("file.") ||
    kind === "agent.message" ||
    kind.startsWith("approval.") ||
    kind === "permission.mode_changed" ||
    kind === "provider.connected" ||
    kind === "provider.disconnected" ||
    kind === "provider.error"
  ) {
    return ["threads"];
  }
  return [];
}

export interface Summary {
  running: number;
  approvals: number;
  waitingForUser: number;
  failed: number;
  open: number;
  working: number;
  attention: number;
  resting: number;
  activeWorkspaces: number;
  runningTerminals: number;
}

export function summarize(
  threads: readonly Pick<ThreadView, "status" | "workspaceId">[],
  approvals: number,
  terminals: readonly { status: string }[],
): Summary {
  const open = threads.filter((t) => !isFinal(t.status));
  const group = (g: StatusGroup) => open.filter((t) => statusInfo(t.status).group === g).length;
  const working = group("working");
  const attention = group("attention");
  return {
    running: threads.filter((t) => isWorking(t.status)).length,
    approvals,
    waitingForUser: threads.filter((t) => t.status === "waiting_for_user").length,
    failed: threads.filter((t) => t.status === "failed").length,
    open: open.length,
    working,
    attention,
    resting: open.length - working - attention,
    activeWorkspaces: new Set(open.map((t) => t.workspaceId)).size,
    runningTerminals: terminals.filter((t) => t.status === "running").length,
  };
}

export const DEFAULT_SENTENCE = "Everything running in Zephalt, as it happens.";

function sentence(parts: readonly string[]): string {
  const text = joinNames(parts);
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

// The page's description: what needs the user, then what is working.
export function summarySentence(s: Summary | null): string {
  if (s === null) return DEFAULT_SENTENCE;
  const attention: string[] = [];
  if (s.approvals > 0) attention.push(`${s.approvals} ${s.approvals === 1 ? "approval needs" : "approvals need"} you`);
  if (s.waitingForUser > 0)
    attention.push(`${s.waitingForUser} ${s.waitingForUser === 1 ? "thread is" : "threads are"} waiting for your reply`);
  if (s.failed > 0) attention.push(`${s.failed} ${s.failed === 1 ? "thread" : "threads"} failed`);
  let state: string;
  if (s.running > 0) {
    state = `${s.running} ${s.running === 1 ? "thread is" : "threads are"} working`;
    if (s.activeWorkspaces > 1) state += ` across ${s.activeWorkspaces} workspaces`;
  } else if (s.open > 0) {
    state = "Nothing is working right now";
  } else {
    state = "No threads are open";
  }
  return attention.length > 0 ? `${sentence(attention)} ${sentence([state])}` : sentence([state]);
}

// A time text as milliseconds, or NaN when it can't be read.
export function timeOf(text: string | null | undefined): number {
  if (typeof text !== "string" || text === "") return Number.NaN;
  return Date.parse(text);
}

const sortTime = (t: Pick<ThreadView, "lastActivityAt">) => {
  const at = timeOf(t.lastActivityAt);
  return Number.isNaN(at) ? 0 : at;
};

// Open threads: by group, then the most recent activity first, then by name.
export function sortOpenThreads<T extends Pick<ThreadView, "status" | "lastActivityAt" | "name">>(threads: readonly T[]): T[] {
  return threads
    .filter((t) => !isFinal(t.status))
    .sort(
      (a, b) =>
        GROUP_RANK[statusInfo(a.status).group] - GROUP_RANK[statusInfo(b.status).group] ||
        sortTime(b) - sortTime(a) ||
        a.name.localeCompare(b.name),
    );
}

export const RECENT_OUTCOMES = 6;

export function recentOutcomes<T extends Pick<ThreadView, "status" | "lastActivityAt" | "name">>(threads: readonly T[]): T[] {
  return threads
    .filter((t) => isFinal(t.status))
    .sort((a, b) => sortTime(b) - sortTime(a) || a.name.localeCompare(b.name))
    .slice(0, RECENT_OUTCOMES);
}

// "under 1 min", "12 min", "3 h 5 min", "2 d 4 h".
export function durationText(ms: number): string {
  if (!Number.isFinite(ms) || ms < 60_000) return "under 1 min";
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 === 0 ? `${hours} h` : `${hours} h ${minutes % 60} min`;
  const days = Math.floor(hours / 24);
  return hours % 24 === 0 ? `${days} d` : `${days} d ${hours % 24} h`;
}

// How long a thread ran (a final one) or has been running (an open one).
export function threadDuration(t: Pick<ThreadView, "status" | "createdAt" | "lastActivityAt">, now: number): string {
  const start = timeOf(t.createdAt);
  const end = isFinal(t.status) ? timeOf(t.lastActivityAt) : now;
  if (Number.isNaN(start) || Number.isNaN(end)) return "Unknown";
  return durationText(Math.max(0, end - start));
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function filesText(count: number | null): string {
  if (count === null) return "Changes unknown";
  if (count === 0) return "No changes";
  return `${count} ${count === 1 ? "file changed" : "files changed"}`;
}
