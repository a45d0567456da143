// The human-readable description of every event kind.
import type { EventEnvelope } from "../ipc/types";
import { formatCount, formatDateTime, formatDuration, joinNames } from "./format";

export type EventTone = "live" | "success" | "waiting" | "danger" | "idle";

export interface EventDescription {
  title: string;
  detail: string | null;
  tone: EventTone;
}

const PROVIDER_NAMES: Record<string, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  "gemini-cli": "Gemini CLI",
};

export function providerName(id: unknown): string {
  const text = str(id) ?? "";
  return PROVIDER_NAMES[text] ?? text;
}

const SETTING_NAMES: Record<string, string> = {
  "appearance.theme": "Theme",
  "appearance.motion": "Motion",
  "appearance.density": "Density",
  "layout.sidebarCollapsed": "Sidebar",
};

function str(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return null;
}

function spaced(value: unknown): string | null {
  const text = str(value);
  return text === null ? null : text.replaceAll("_", " ");
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

type Describer = (p: Record<string, unknown>) => EventDescription;

const d = (title: string, detail: string | null, tone: EventTone): EventDescription => ({ title, detail, tone });

const DESCRIBERS: Record<string, Describer> = {
  "app.started": (p) => d("Zephalt started", `Version ${str(p.version) ?? ""}, ${str(p.channel) ?? ""} build`, "live"),
  "app.stopped": (p) => d("Zephalt closed", `Ran for ${formatDuration(num(p.uptimeMs))}`, "idle"),
  "app.previous_session_interrupted": (p) =>
    d("Previous session ended unexpectedly", `Last recorded activity ${formatDateTime(str(p.lastEventAt) ?? "")}`, "waiting"),
  "database.migrated": (p) =>
    num(p.fromVersion) === 0
      ? d("Local database created", `Schema version ${str(p.toVersion) ?? ""}`, "success")
      : d(
          "Local database upgraded",
          `Schema ${str(p.fromVersion) ?? ""} to ${str(p.toVersion) ?? ""}${p.backupCreated === true ? ", backup saved" : ""}`,
          "success",
        ),
  "settings.changed": (p) => {
    const keys = Array.isArray(p.keys) ? p.keys.filter((k): k is string => typeof k === "string") : [];
    return d("Settings changed", keys.length === 0 ? null : joinNames(keys.map((k) => SETTING_NAMES[k] ?? k)), "idle");
  },
  "secure_store.checked": (p) =>
    p.ok === true
      ? d("Credential store verified", str(p.backend), "success")
      : d("Credential store check failed", str(p.backend), "danger"),
  "workspace.created": (p) => d("Workspace added", str(p.name), "success"),
  "workspace.opened": (p) => d("Workspace opened", str(p.name), "idle"),
  "workspace.removed": (p) => d("Workspace removed from Zephalt", str(p.name), "idle"),
  "shell.started": (p) => d("Terminal started", str(p.shellName), "live"),
  "shell.completed": (p) =>
    p.closedByUser === true ? d("Terminal closed", null, "idle") : d("Terminal exited", `Exit code ${str(p.exitCode) ?? ""}`, "idle"),
  "shell.failed": (p) => d("Terminal exited with an error", `Exit code ${str(p.exitCode) ?? ""}`, "danger"),
  "provider.detected": (p) => {
    const installed = p.installed === true;
    const version = str(p.version);
    const detail = [providerName(p.providerId), version].filter((part) => part !== null && part !== "").join(" ");
    return d(installed ? "Provider detected" : "Provider not installed", detail, installed ? "success" : "idle");
  },
  "provider.connected": (p) => d("Provider connected", str(p.accountLabel) ?? providerName(p.providerId), "success"),
  "provider.disconnected": (p) => d("Provider disconnected", str(p.accountLabel) ?? providerName(p.providerId), "waiting"),
  "provider.error": (p) => d(`${providerName(p.providerId)} couldn't be checked`, str(p.message), "danger"),
  "thread.created": (p) => d("Thread created", str(p.name), "success"),
  "thread.started": () => d("Thread started", null, "live"),
  "thread.status_changed": (p) => d("Thread status changed", str(p.detail) ?? spaced(p.to), "live"),
  "thread.renamed": (p) => d("Thread renamed", str(p.name), "idle"),
  "thread.completed": () => d("Thread completed", null, "success"),
  "thread.failed": (p) => d("Thread failed", str(p.message), "danger"),
  "thread.archived": () => d("Thread archived", null, "idle"),
  "agent.message": (p) => d(p.role === "user" ? "Message sent" : "Message received", null, "idle"),
  "tool.requested": (p) => d("Tool requested", str(p.summary), "live"),
  "tool.started": () => d("Tool running", null, "live"),
  "tool.completed": () => d("Tool finished", null, "success"),
  "tool.failed": (p) => d("Tool failed", str(p.summary), "danger"),
  "file.created": (p) => d("File created", str(p.path), "idle"),
  "file.modified": (p) => d("File changed", str(p.path), "idle"),
  "file.deleted": (p) => d("File deleted", str(p.path), "waiting"),
  "approval.requested": (p) => d("Approval needed", str(p.summary), "waiting"),
  "approval.approved": (p) => d("Approved", spaced(p.decision), "success"),
  "approval.denied": () => d("Denied", null, "idle"),
  "approval.expired": () => d("Approval request expired", null, "idle"),
  "permission.mode_changed": (p) => d("Permission mode changed", `${str(p.from) ?? ""} to ${str(p.to) ?? ""}`, "waiting"),

  "tobrenix.dictation_started": () => d("Tobrenix dictation started", null, "live"),
  "tobrenix.dictation_completed": (p) => d("Tobrenix dictation inserted", `${formatCount(num(p.characters))} characters`, "success"),
  "tobrenix.dictation_failed": (p) => d("Tobrenix dictation failed", spaced(p.code), "danger"),
  "tobrenix.request_started": (p) => d("Tobrenix request", p.input === "voice" ? "Spoken" : "Typed", "live"),
  "tobrenix.command_recognized": (p) => d("Tobrenix understood a command", spaced(p.intent), "live"),
  "tobrenix.command_executed": (p) => d("Tobrenix ran a command", spaced(p.intent), "success"),
  "tobrenix.request_completed": () => d("Tobrenix request completed", null, "success"),
  "tobrenix.request_failed": (p) => d("Tobrenix request failed", spaced(p.code), "danger"),
  "tobrenix.limit_reached": (p) =>
    d(
      "Monthly Tobrenix Requests used",
      `${formatCount(num(p.allowance))} requests; resets ${formatDateTime(str(p.resetsAt) ?? "")}`,
      "waiting",
    ),
  "tobrenix.provider_selected": (p) => {
    const intelligence = (typeof p.intelligence === "object" && p.intelligence !== null ? p.intelligence : {}) as Record<string, unknown>;
    return d("Tobrenix intelligence changed", intelligence.kind === "provider" ? str(intelligence.providerId) : "On-device model", "idle");
  },
  "tobrenix.voice_output_started": () => d("Tobrenix speaking", null, "live"),
  "tobrenix.voice_output_completed": () => d("Tobrenix finished speaking", null, "idle"),
  unrecognized: (p) => d("Event from a newer Zephalt", `${str(p.originalType) ?? ""} (version ${str(p.originalVersion) ?? ""})`, "idle"),
};

export const DESCRIBED_KINDS: readonly string[] = Object.keys(DESCRIBERS);

// A kind this page does not know is described like the core's own fallback for kinds it cannot read.
export function describeEvent(event: Pick<EventEnvelope, "type" | "payload" | "version">): EventDescription {
  const payload = typeof event.payload === "object" && event.payload !== null ? event.payload : {};
  const describer = DESCRIBERS[event.type];
  if (describer !== undefined) return describer(payload);
  return DESCRIBERS.unrecognized!({ originalType: event.type, originalVersion: event.version });
}
