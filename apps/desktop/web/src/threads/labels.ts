// Status labels, mode descriptions and the rules of what a thread offers, shared by the Threads
// page and the thread detail.
import type { PermissionMode } from "../permissions/types";
import type { StatusTone } from "../ui/States";
import type { ProviderOption, ProviderStatus, ThreadStatus, ThreadView, ToolCallStatus } from "./types";

export interface StatusInfo {
  label: string;
  tone: StatusTone;
  working: boolean;
}

export const THREAD_STATUSES: Record<ThreadStatus, StatusInfo> = {
  starting: { label: "Starting", tone: "live", working: true },
  active: { label: "Working", tone: "live", working: true },
  thinking: { label: "Thinking", tone: "live", working: true },
  running_tool: { label: "Running a tool", tone: "live", working: true },
  running_command: { label: "Running a command", tone: "live", working: true },
  editing: { label: "Editing", tone: "live", working: true },
  testing: { label: "Testing", tone: "live", working: true },
  reviewing: { label: "Reviewing", tone: "live", working: true },
  recovering: { label: "Recovering", tone: "live", working: true },
  idle: { label: "Ready", tone: "success", working: false },
  waiting_for_permission: { label: "Needs approval", tone: "waiting", working: false },
  waiting_for_user: { label: "Needs your input", tone: "waiting", working: false },
  waiting_for_dependency: { label: "Waiting on another task", tone: "waiting", working: false },
  paused: { label: "Paused", tone: "idle", working: false },
  completed: { label: "Completed", tone: "success", working: false },
  failed: { label: "Failed", tone: "danger", working: false },
  interrupted: { label: "Stopped", tone: "idle", working: false },
  offline: { label: "Offline", tone: "danger", working: false },
};

// A status this page does not know is shown by its name, idle and not working.
export function statusInfo(status: string): StatusInfo {
  return THREAD_STATUSES[status as ThreadStatus] ?? { label: status, tone: "idle", working: false };
}

export function isFinal(status: string): boolean {
  return status === "completed" || status === "failed" || status === "interrupted";
}

export const TOOL_STATUSES: Record<ToolCallStatus, StatusInfo> = {
  requested: { label: "Requested", tone: "waiting", working: false },
  running: { label: "Running", tone: "live", working: true },
  completed: { label: "Done", tone: "success", working: false },
  failed: { label: "Failed", tone: "danger", working: false },
  cancelled: { label: "Cancelled", tone: "idle", working: false },
};

export function toolStatusInfo(status: string): StatusInfo {
  return TOOL_STATUSES[status as ToolCallStatus] ?? { label: status, tone: "idle", working: false };
}

// What the new-thread form says of each mode.
export const NEW_THREAD_MODE_DESCRIPTIONS: Record<PermissionMode, string> = {
  plan: "Reads and plans. Nothing is changed.",
  approve: "Reads run freely. Edits, commands and network access wait for your approval.",
  auto: "Actions your permission rules cover run automatically. Everything else still asks.",
  bypass: "Broad local authority. Remote actions still follow their own rules.",
  custom: "A named rule set.",
};

export const THREAD_NAME_MAX = 80;

// Event kinds that can change what a thread list or a thread shows.
export function isThreadEventKind(type: string): boolean {
  return /^(thread|agent|tool|file|approval)\./.test(type) || type === "provider.error" || type === "permission.mode_changed";
}

// Why a detected provider can't take a thread.
export function unavailableReason(provider: ProviderStatus): string {
  const detection = provider.detection;
  if (provider.adapter !== "implemented") {
    return detection !== null && (detection.state === "installed" || detection.state === "outdated")
      ? "Installed, but Zephalt can't run threads with it yet"
      : "Zephalt can't run threads with it yet";
  }
  if (detection === null) return "Not checked yet";
  switch (detection.state) {
    case "not_installed":
      return "Not installed";
    case "outdated":
      return detection.minimumVersion ? `Needs version ${detection.minimumVersion} or later` : "Needs an update";
    case "error":
      return "Couldn't be checked";
    default:
      return detection.auth === "not_authenticated" ? "Signed out" : "Not available";
  }
}

export function unavailableProviders(statuses: readonly ProviderStatus[], usable: readonly ProviderOption[]) {
  const ids = new Set(usable.map((p) => p.id));
  return statuses.filter((s) => !ids.has(s.id)).map((s) => ({ id: s.id, name: s.displayName, reason: unavailableReason(s) }));
}

// The sentence added to the mode's description for the chosen provider.
export function providerNote(provider: ProviderOption, mode: string): string {
  if (provider.hostApprovals) return "";
  const looked = mode === "custom" ? "approve" : mode;
  const mapping = provider.permissionMappings.find((m) => m.mode === looked);
  if (mapping === undefined) return ` ${provider.displayName} can't hand approvals to Zephalt yet, so anything that would ask is refused.`;
  const custom = mode === "custom" ? " Custom rules aren't applied to this provider yet; it runs as Approve." : "";
  return ` With ${provider.displayName}: ${mapping.notes}${custom}`;
}

export function matchesSearch(thread: ThreadView, query: string): boolean {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return true;
  const text = [thread.name, thread.providerName, thread.workspaceName, thread.currentActivity ?? "", statusInfo(thread.status).label]
    .join("\n")
    .toLowerCase();
  return text.includes(wanted);
}

export interface ThreadActions {
  interrupt: boolean;
  stop: boolean;
  resume: boolean;
  archive: boolean;
  composer: "send" | "resume" | "blocked";
}

// What the detail offers for a thread's status; an archived thread is offered nothing.
export function threadActions(status: string, archived: boolean): ThreadActions {
  if (archived) return { interrupt: false, stop: false, resume: false, archive: false, composer: "blocked" };
  const final = isFinal(status);
  const waiting = status === "waiting_for_permission";
  return {
    interrupt: (statusInfo(status).working && status !== "starting" && status !== "recovering") || waiting,
    stop: !final,
    resume: final || status === "paused",
    archive: final,
    composer: final || status === "paused" ? "resume" : waiting ? "blocked" : "send",
  };
}
