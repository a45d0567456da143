// Every command of the core the page calls: what it takes and what it answers. The client's methods
// are typed from this one table, so a caller never casts an answer.
import type { DiagnosticsReport } from "../../app/diagnostics";
import type { ApprovalView, PermissionProfile, PermissionSettings } from "../../permissions/types";
import type { ProviderStatus } from "../../providers/types";
import type { MessageView, ThreadOptions, ThreadView, ToolCallView } from "../../threads/types";
import type { BootResponse, EventEnvelope, Settings, SettingsPatch, ShellInfo, TerminalRecord, Workspace } from "./types";

type Nothing = Record<string, never>;

export interface SecureStoreCheck {
  ok: boolean;
  backend: string;
  message: string;
}

export interface NewThreadRequest {
  providerId: string;
  workspaceId: string;
  model: string | null;
  permissionMode: string;
  prompt: string;
  name: string | null;
}

export interface CommandShapes {
  boot: { args: Nothing; answer: BootResponse };
  window_ready: { args: Nothing; answer: void };
  settings_get: { args: Nothing; answer: Settings };
  settings_update: { args: { patch: SettingsPatch }; answer: Settings };
  events_recent: { args: { limit: number; beforeSeq: number | null }; answer: EventEnvelope[] };
  diagnostics_get: { args: Nothing; answer: DiagnosticsReport };
  diagnostics_open_log_dir: { args: Nothing; answer: void };
  diagnostics_open_data_dir: { args: Nothing; answer: void };
  secure_store_check: { args: Nothing; answer: SecureStoreCheck };
  providers_list: { args: Nothing; answer: ProviderStatus[] };
  providers_detect: { args: Nothing; answer: ProviderStatus[] };
  thread_list: { args: { workspaceId: string | null; includeArchived: boolean }; answer: ThreadView[] };
  thread_get: { args: { threadId: string }; answer: ThreadView };
  thread_messages: { args: { threadId: string; limit: number; before: string | null }; answer: MessageView[] };
  thread_tool_calls: { args: { threadId: string; limit: number; before: string | null }; answer: ToolCallView[] };
  thread_options: { args: Nothing; answer: ThreadOptions };
  thread_create: { args: NewThreadRequest; answer: ThreadView };
  thread_send: { args: { threadId: string; text: string }; answer: ThreadView };
  thread_interrupt: { args: { threadId: string }; answer: ThreadView };
  thread_resume: { args: { threadId: string; text: string | null }; answer: ThreadView };
  thread_stop: { args: { threadId: string }; answer: ThreadView };
  thread_rename: { args: { threadId: string; name: string }; answer: ThreadView };
  thread_archive: { args: { threadId: string }; answer: ThreadView };
  approval_list: { args: { status: string | null }; answer: ApprovalView[] };
  approval_decide: { args: { requestId: string; decision: string }; answer: ApprovalView };
  permission_profiles_list: { args: Nothing; answer: PermissionProfile[] };
  thread_set_permission_mode: {
    args: { threadId: string; mode: string; confirmBypass: boolean | null; profileId: string | null };
    answer: ThreadView;
  };
  permission_settings_get: { args: Nothing; answer: PermissionSettings };
  permission_settings_update: {
    args: { defaultMode: string; profileId: string | null; confirmBypass: boolean | null };
    answer: PermissionSettings;
  };
  workspace_list: { args: Nothing; answer: Workspace[] };
  workspace_active: { args: Nothing; answer: Workspace | null };
  workspace_open_dialog: { args: Nothing; answer: Workspace | null };
  workspace_activate: { args: { workspaceId: string }; answer: Workspace };
  workspace_remove: { args: { workspaceId: string }; answer: null };
  shells_list: { args: Nothing; answer: ShellInfo[] };
  terminal_list: { args: { workspaceId: string }; answer: TerminalRecord[] };
  terminals_running: { args: Nothing; answer: TerminalRecord[] };
  terminal_create: {
    args: { workspaceId: string; shellId: string | null; cols: number; rows: number };
    answer: TerminalRecord;
  };
  terminal_restart: { args: { terminalId: string; cols: number; rows: number }; answer: TerminalRecord };
  terminal_close: { args: { terminalId: string }; answer: void };
  terminal_write: { args: { terminalId: string; data: string }; answer: void };
  terminal_resize: { args: { terminalId: string; cols: number; rows: number }; answer: void };
  terminal_detach: { args: { attachmentId: string }; answer: void };
  terminal_ack: { args: { attachmentId: string; bytes: number }; answer: boolean };
  terminal_set_active: { args: { workspaceId: string; terminalId: string | null }; answer: void };
}

export type CommandName = keyof CommandShapes;
export type CommandArgs<K extends CommandName> = CommandShapes[K]["args"];
export type CommandAnswer<K extends CommandName> = CommandShapes[K]["answer"];
