// What the Threads page and the thread detail read of the core's answers.
import type { PermissionMode } from "../permissions/types";

export type ThreadStatus =
  | "starting"
  | "active"
  | "thinking"
  | "running_tool"
  | "running_command"
  | "editing"
  | "testing"
  | "reviewing"
  | "recovering"
  | "idle"
  | "waiting_for_permission"
  | "waiting_for_user"
  | "waiting_for_dependency"
  | "paused"
  | "completed"
  | "failed"
  | "interrupted"
  | "offline";

export interface ThreadView {
  id: string;
  name: string;
  providerId: string;
  providerName: string;
  model: string | null;
  accountLabel: string | null;
  workspaceId: string;
  workspaceName: string;
  permissionMode: string;
  status: ThreadStatus;
  currentActivity: string | null;
  createdAt: string;
  lastActivityAt: string;
  pendingApprovals: number;
  unreadMessages: number;
  filesChanged: number | null;
  branch: string | null;
  error: { code: string; message: string } | null;
}

export interface ThreadListEntry {
  thread: ThreadView;
  archived: boolean;
}

export interface ProviderOption {
  id: string;
  displayName: string;
  accountLabel: string | null;
  models: { id: string; displayName: string }[];
  hostApprovals: boolean;
  permissionMappings: { mode: string; notes: string }[];
}

export interface ThreadOptions {
  providers: ProviderOption[];
  workspaces: { id: string; name: string }[];
  permissionModes: PermissionMode[];
  defaultPermissionMode: PermissionMode;
}

export interface ProviderStatus {
  id: string;
  displayName: string;
  adapter: string;
  detection: { state: string; minimumVersion: string | null; auth: string } | null;
}

// `seq` is the record's order in the core, one count for a thread's messages and tool calls.
export interface MessageView {
  seq: number;
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  createdAt: string;
}

export type ToolCallStatus = "requested" | "running" | "completed" | "failed" | "cancelled";

export interface ToolCallView {
  seq: number;
  id: string;
  tool: string;
  summary: string;
  status: ToolCallStatus;
  resultSummary: string | null;
  requestedAt: string;
}
