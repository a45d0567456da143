import type { ActionDetail, ApprovalView, PermissionMode } from "./types";

export type ScopeTone = "danger" | "waiting" | "neutral";

export const SCOPES: Record<string, { label: string; tone: ScopeTone }> = {
  "filesystem.read": { label: "Reading files in the workspace", tone: "neutral" },
  "filesystem.write": { label: "Changing files in the workspace", tone: "neutral" },
  "filesystem.outside_workspace": { label: "Using files outside the workspace", tone: "waiting" },
  "terminal.read_only": { label: "Running read-only commands", tone: "neutral" },
  "terminal.execute": { label: "Running commands", tone: "neutral" },
  "package.install": { label: "Installing packages", tone: "neutral" },
  "git.read": { label: "Reading Git history", tone: "neutral" },
  "git.commit": { label: "Changing the local Git repository", tone: "neutral" },
  "git.push": { label: "Pushing to a Git remote", tone: "danger" },
  "network.docs": { label: "Reading documentation online", tone: "neutral" },
  "network.other": { label: "Network access", tone: "neutral" },
  "browser.navigate": { label: "Opening web pages", tone: "neutral" },
  "browser.interact": { label: "Interacting with web pages", tone: "neutral" },
  "credentials.access": { label: "Accessing credentials and secrets", tone: "waiting" },
  "messaging.send": { label: "Sending messages", tone: "danger" },
  "deploy.production": { label: "Deploying or publishing", tone: "danger" },
  "cloud.modify": { label: "Changing remote or cloud resources", tone: "danger" },
  "billing.spend": { label: "Spending money", tone: "danger" },
  destructive: { label: "Destructive operations", tone: "danger" },
};

// A scope this page does not know is shown by its name, in the neutral tone.
export function scopeChip(scope: string) {
  return { id: scope, ...(SCOPES[scope] ?? { label: scope, tone: "neutral" as const }) };
}

export const MODE_LABELS: Record<PermissionMode, string> = {
  plan: "Plan",
  approve: "Approve",
  auto: "Auto",
  bypass: "Bypass",
  custom: "Custom",
};

export function modeLabel(mode: string): string {
  return MODE_LABELS[mode as PermissionMode] ?? mode;
}

export const MODE_DESCRIPTIONS: Record<PermissionMode, string> = {
  plan: "Read and plan only. Anything that changes files, runs commands or reaches out is refused.",
  approve: "Reads in the workspace run on their own; changes and commands wait for your approval.",
  auto: "Work the policy covers runs automatically. Installs, deletions, secrets, anything outside the workspace and anything that leaves this computer still ask.",
  bypass:
    "Broad local authority: local work runs without asking. Pushes, deploys, cloud changes, messages and spending still ask, as do secrets and files outside the workspace.",
  custom: "A named rule set, such as Code Reviewer or Local Builder.",
};

export type OptionStyle = "danger" | "secondary" | "primary";

export const DECISION_OPTIONS: { value: string; label: string; style: OptionStyle }[] = [
  { value: "deny", label: "Deny", style: "danger" },
  { value: "approve_for_workspace", label: "Allow for workspace", style: "secondary" },
  { value: "approve_for_thread", label: "Allow for thread", style: "secondary" },
  { value: "approve_once", label: "Approve once", style: "primary" },
];

const RESOLVED: Record<string, string> = {
  deny: "Denied",
  approve_once: "Approved once",
  approve_for_thread: "Allowed for this thread",
  approve_for_workspace: "Allowed for this workspace",
  allow_via_rule: "Allowed by a rule",
};

const EXPIRED: Record<string, string> = {
  thread_stopped: "the thread stopped",
  process_restarted: "Zephalt restarted",
  superseded: "a newer request replaced it",
  mode_changed: "the thread's permission mode changed",
};

export function statusText(request: Pick<ApprovalView, "status" | "resolvedDecision" | "expireReason">): string {
  switch (request.status) {
    case "pending":
      return "Approval needed";
    case "expired":
      return `Expired: ${EXPIRED[request.expireReason ?? ""] ?? "it can no longer be approved"}`;
    default:
      return (request.resolvedDecision !== null && RESOLVED[request.resolvedDecision]) || request.status;
  }
}

export const EFFECT_LABELS: Record<string, string> = { allow: "Allowed", ask: "Asks", deny: "Denied", never: "Never" };

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const list = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

// The one-line form of what the action does, by its kind.
export function actionDetail(action: ActionDetail): string {
  switch (action.kind) {
    case "command":
      return text(action.command) || list(action.argv).join(" ");
    case "file_read":
    case "file_write":
    case "file_delete":
      return text(action.path);
    case "package_install":
      return `${text(action.manager)} install ${list(action.packages).join(" ")}`.trim();
    case "git":
      return `git ${text(action.operation)}${text(action.remote) ? ` ${text(action.remote)}` : ""}`;
    case "network":
      return text(action.url) || text(action.host);
    case "browser":
      return `${text(action.action)}${text(action.url) ? ` ${text(action.url)}` : ""}`;
    case "deploy":
      return text(action.target);
    case "tool":
      return `${text(action.tool)}: ${text(action.inputSummary)}`;
    default:
      return "";
  }
}

export function coverage(grantCoverage: string | null): string {
  if (grantCoverage === null || grantCoverage === "") return "This request";
  return grantCoverage.charAt(0).toUpperCase() + grantCoverage.slice(1);
}
