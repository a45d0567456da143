import { describe, expect, it } from "vitest";
import { DESCRIBED_KINDS, describeEvent } from "../../src/lib/events/describe";
import { formatDateTime, formatDuration, formatRelativeTime, joinNames } from "../../src/lib/events/format";

const at = "2026-03-04T05:06:07Z";
const grouped = (n: number) => new Intl.NumberFormat().format(n);

// kind, payload, title, detail, tone
const CASES: [string, Record<string, unknown>, string, string | null, string][] = [
  ["app.started", { version: "0.1.1", channel: "beta" }, "Zephalt started", "Version 0.1.1, beta build", "live"],
  ["app.stopped", { uptimeMs: 3_720_000 }, "Zephalt closed", "Ran for 1 h 2 min", "idle"],
  [
    "app.previous_session_interrupted",
    { lastEventAt: at },
    "Previous session ended unexpectedly",
    `Last recorded activity ${formatDateTime(at)}`,
    "waiting",
  ],
  ["database.migrated", { fromVersion: 0, toVersion: 4, backupCreated: false }, "Local database created", "Schema version 4", "success"],
  [
    "database.migrated",
    { fromVersion: 2, toVersion: 4, backupCreated: true },
    "Local database upgraded",
    "Schema 2 to 4, backup saved",
    "success",
  ],
  ["database.migrated", { fromVersion: 3, toVersion: 4, backupCreated: false }, "Local database upgraded", "Schema 3 to 4", "success"],
  ["settings.changed", { keys: ["appearance.theme", "layout.sidebarCollapsed"] }, "Settings changed", "Theme and Sidebar", "idle"],
  [
    "settings.changed",
    { keys: ["appearance.theme", "appearance.motion", "ui.zoom"] },
    "Settings changed",
    "Theme, Motion and ui.zoom",
    "idle",
  ],
  ["settings.changed", { keys: [] }, "Settings changed", null, "idle"],
  ["secure_store.checked", { ok: true, backend: "Secret Service" }, "Credential store verified", "Secret Service", "success"],
  ["secure_store.checked", { ok: false, backend: "Secret Service" }, "Credential store check failed", "Secret Service", "danger"],
  ["workspace.created", { name: "api" }, "Workspace added", "api", "success"],
  ["workspace.opened", { name: "api" }, "Workspace opened", "api", "idle"],
  ["workspace.removed", { name: "api" }, "Workspace removed from Zephalt", "api", "idle"],
  ["shell.started", { shellName: "bash" }, "Terminal started", "bash", "live"],
  ["shell.completed", { closedByUser: true, exitCode: 0 }, "Terminal closed", null, "idle"],
  ["shell.completed", { closedByUser: false, exitCode: 3 }, "Terminal exited", "Exit code 3", "idle"],
  ["shell.failed", { exitCode: 127 }, "Terminal exited with an error", "Exit code 127", "danger"],
  [
    "provider.detected",
    { providerId: "claude-code", installed: true, version: "2.1.0" },
    "Provider detected",
    "Claude Code 2.1.0",
    "success",
  ],
  ["provider.detected", { providerId: "aider", installed: false, version: null }, "Provider not installed", "aider", "idle"],
  ["provider.connected", { providerId: "codex", accountLabel: "me@example.com" }, "Provider connected", "me@example.com", "success"],
  ["provider.disconnected", { providerId: "gemini-cli", accountLabel: null }, "Provider disconnected", "Gemini CLI", "waiting"],
  ["provider.error", { providerId: "codex", message: "timed out" }, "Codex couldn't be checked", "timed out", "danger"],
  ["thread.created", { name: "Fix login" }, "Thread created", "Fix login", "success"],
  ["thread.started", {}, "Thread started", null, "live"],
  ["thread.status_changed", { to: "running_tool", detail: null }, "Thread status changed", "running tool", "live"],
  ["thread.status_changed", { to: "running_tool", detail: "Reading files" }, "Thread status changed", "Reading files", "live"],
  ["thread.renamed", { name: "Login" }, "Thread renamed", "Login", "idle"],
  ["thread.completed", {}, "Thread completed", null, "success"],
  ["thread.failed", { message: "agent exited" }, "Thread failed", "agent exited", "danger"],
  ["thread.archived", {}, "Thread archived", null, "idle"],
  ["agent.message", { role: "user" }, "Message sent", null, "idle"],
  ["agent.message", { role: "assistant" }, "Message received", null, "idle"],
  ["tool.requested", { summary: "Run npm test" }, "Tool requested", "Run npm test", "live"],
  ["tool.started", {}, "Tool running", null, "live"],
  ["tool.completed", {}, "Tool finished", null, "success"],
  ["tool.failed", { summary: "Run npm test" }, "Tool failed", "Run npm test", "danger"],
  ["file.created", { path: "src/a.ts" }, "File created", "src/a.ts", "idle"],
  ["file.modified", { path: "src/a.ts" }, "File changed", "src/a.ts", "idle"],
  ["file.deleted", { path: "src/a.ts" }, "File deleted", "src/a.ts", "waiting"],
  ["approval.requested", { summary: "Edit src/a.ts" }, "Approval needed", "Edit src/a.ts", "waiting"],
  ["approval.approved", { decision: "allow_once" }, "Approved", "allow once", "success"],
  ["approval.denied", {}, "Denied", null, "idle"],
  ["approval.expired", {}, "Approval request expired", null, "idle"],
  ["permission.mode_changed", { from: "approve", to: "auto" }, "Permission mode changed", "approve to auto", "waiting"],
  ["tobrenix.dictation_started", {}, "Tobrenix dictation started", null, "live"],
  ["tobrenix.dictation_completed", { characters: 12345 }, "Tobrenix dictation inserted", `${grouped(12345)} characters`, "success"],
  ["tobrenix.dictation_failed", { code: "mic_unavailable" }, "Tobrenix dictation failed", "mic unavailable", "danger"],
  ["tobrenix.request_started", { input: "voice" }, "Tobrenix request", "Spoken", "live"],
  ["tobrenix.request_started", { input: "text" }, "Tobrenix request", "Typed", "live"],
  ["tobrenix.command_recognized", { intent: "open_thread" }, "Tobrenix understood a command", "open thread", "live"],
  ["tobrenix.command_executed", { intent: "open_thread" }, "Tobrenix ran a command", "open thread", "success"],
  ["tobrenix.request_completed", {}, "Tobrenix request completed", null, "success"],
  ["tobrenix.request_failed", { code: "quota_exceeded" }, "Tobrenix request failed", "quota exceeded", "danger"],
  [
    "tobrenix.limit_reached",
    { allowance: 1000, resetsAt: at },
    "Monthly Tobrenix Requests used",
    `${grouped(1000)} requests; resets ${formatDateTime(at)}`,
    "waiting",
  ],
  [
    "tobrenix.provider_selected",
    { intelligence: { kind: "provider", providerId: "codex" } },
    "Tobrenix intelligence changed",
    "codex",
    "idle",
  ],
  ["tobrenix.provider_selected", { intelligence: { kind: "local" } }, "Tobrenix intelligence changed", "On-device model", "idle"],
  ["tobrenix.voice_output_started", {}, "Tobrenix speaking", null, "live"],
  ["tobrenix.voice_output_completed", {}, "Tobrenix finished speaking", null, "idle"],
  [
    "unrecognized",
    { originalType: "mission.started", originalVersion: 3 },
    "Event from a newer Zephalt",
    "mission.started (version 3)",
    "idle",
  ],
];

describe("describeEvent", () => {
  it.each(CASES)("%s %j", (type, payload, title, detail, tone) => {
    expect(describeEvent({ type, payload, version: 1 })).toEqual({ title, detail, tone });
  });

  it("has a row above for every kind it describes", () => {
    expect(new Set(CASES.map((c) => c[0]))).toEqual(new Set(DESCRIBED_KINDS));
    expect(DESCRIBED_KINDS.length).toBe(49);
  });

  it("describes a kind it does not know as one from a newer build", () => {
    expect(describeEvent({ type: "mission.started", payload: {}, version: 2 })).toEqual({
      title: "Event from a newer Zephalt",
      detail: "mission.started (version 2)",
      tone: "idle",
    });
  });
});

describe("formatters", () => {
  it.each([
    [59_400, "59 s"],
    [89_000, "1 min"],
    [3_720_000, "1 h 2 min"],
    [7_200_000, "2 h"],
    [0, "0 s"],
    [59_600, "1 min"],
  ])("a duration of %s ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [[], ""],
    [["Theme"], "Theme"],
    [["Theme", "Density"], "Theme and Density"],
    [["Theme", "Motion", "Density"], "Theme, Motion and Density"],
  ])("joins %j as %j", (names, text) => {
    expect(joinNames(names)).toBe(text);
  });

  it("says just now within 45 seconds either way and words older moments", () => {
    const now = Date.parse("2026-03-04T12:00:00Z");
    expect(formatRelativeTime(now - 44_000, now)).toBe("just now");
    expect(formatRelativeTime(now + 44_000, now)).toBe("just now");
    const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
    expect(formatRelativeTime(now - 5 * 60_000, now)).toBe(rtf.format(-5, "minute"));
    expect(formatRelativeTime(now - 86_400_000, now)).toBe(rtf.format(-1, "day"));
  });

  it("shows a moment that is not a time as it came", () => {
    expect(formatDateTime("not a time")).toBe("not a time");
  });
});
