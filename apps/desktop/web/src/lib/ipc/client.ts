// One method per command of the core, plus the native window's theme call. Every failure leaves
// here as a ZephaltError.
import type { NativeTheme } from "../../host/window";
import { normalizeIpcError, type ZephaltError } from "./errors";
import type { IpcTransport } from "./transport";
import type { CommandAnswer, CommandArgs, CommandName, NewThreadRequest } from "./commands";
import type { EventEnvelope, SettingsPatch, TerminalSize } from "./types";

const MAX_ACK_BYTES = 4_294_967_295;
export const TERMINAL_WRITE_CHUNK = 8192;
// The pauses before a piece of terminal input that found the shell's input queue full is sent again.
export const TERMINAL_BUSY_FIRST_PAUSE_MS = 10;
export const TERMINAL_BUSY_PAUSE_LIMIT_MS = 250;

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

// Page sizes: floored and clamped to 1..500.
export function clampLimit(limit: number): number {
  return clamp(Math.floor(Number.isFinite(limit) ? limit : 1), 1, 500);
}

// A terminal dimension: not finite gives 2, then floored and clamped to 2..1000.
export function clampTerminalDimension(value: number): number {
  const n = Number(value);
  return clamp(Math.floor(Number.isFinite(n) ? n : 2), 2, 1000);
}

export function clampTerminalSize(size: TerminalSize): TerminalSize {
  return { cols: clampTerminalDimension(size.cols), rows: clampTerminalDimension(size.rows) };
}

export function clampAckBytes(bytes: number): number {
  return clamp(Math.floor(Number.isFinite(bytes) ? bytes : 0), 0, MAX_ACK_BYTES);
}

// Cuts a text into pieces of at most `size` UTF-16 units, never between the halves of a
// surrogate pair.
export function splitTerminalText(text: string, size = TERMINAL_WRITE_CHUNK): string[] {
  const pieces: string[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(at + size, text.length);
    if (end < text.length && end - at > 1) {
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    }
    pieces.push(text.slice(at, end));
    at = end;
  }
  return pieces;
}

export class ApiClient {
  private readonly failureListeners = new Set<(error: ZephaltError) => void>();

  constructor(private readonly transport: IpcTransport) {}

  async call<K extends CommandName>(
    cmd: K,
    ...rest: CommandArgs<K> extends Record<string, never> ? [] : [CommandArgs<K>]
  ): Promise<CommandAnswer<K>> {
    try {
      return await this.transport.invoke<CommandAnswer<K>>(cmd, (rest[0] ?? {}) as Record<string, unknown>);
    } catch (failure) {
      const error = normalizeIpcError(failure, cmd);
      for (const listener of this.failureListeners) listener(error);
      throw error;
    }
  }

  // Tells the listener of every command that fails, before its caller hears of it; gives the
  // function that stops that.
  onFailure(listener: (error: ZephaltError) => void): () => void {
    this.failureListeners.add(listener);
    return () => {
      this.failureListeners.delete(listener);
    };
  }

  boot() {
    return this.call("boot");
  }
  windowReady() {
    return this.call("window_ready");
  }
  getSettings() {
    return this.call("settings_get");
  }
  updateSettings(patch: SettingsPatch) {
    return this.call("settings_update", { patch });
  }
  recentEvents(limit: number, beforeSeq?: number | null) {
    return this.call("events_recent", { limit: clampLimit(limit), beforeSeq: beforeSeq ?? null });
  }
  async subscribeEvents(onEvent: (event: EventEnvelope) => void): Promise<() => Promise<void>> {
    try {
      const stop = await this.transport.subscribe(onEvent);
      return async () => {
        try {
          await stop();
        } catch (failure) {
          throw normalizeIpcError(failure);
        }
      };
    } catch (failure) {
      throw normalizeIpcError(failure);
    }
  }
  getDiagnostics() {
    return this.call("diagnostics_get");
  }
  openLogFolder() {
    return this.call("diagnostics_open_log_dir");
  }
  openDataFolder() {
    return this.call("diagnostics_open_data_dir");
  }
  checkSecureStore() {
    return this.call("secure_store_check");
  }
  listProviders() {
    return this.call("providers_list");
  }
  detectProviders() {
    return this.call("providers_detect");
  }
  listThreads(workspaceId?: string | null, includeArchived?: boolean) {
    return this.call("thread_list", { workspaceId: workspaceId ?? null, includeArchived: includeArchived ?? false });
  }
  getThread(threadId: string) {
    return this.call("thread_get", { threadId });
  }
  threadMessages(threadId: string, limit: number, before?: string | null) {
    return this.call("thread_messages", { threadId, limit: clampLimit(limit), before: before ?? null });
  }
  threadToolCalls(threadId: string, limit: number, before?: string | null) {
    return this.call("thread_tool_calls", { threadId, limit: clampLimit(limit), before: before ?? null });
  }
  threadOptions() {
    return this.call("thread_options");
  }
  createThread(request: NewThreadRequest) {
    return this.call("thread_create", { ...request });
  }
  sendToThread(threadId: string, text: string) {
    return this.call("thread_send", { threadId, text });
  }
  interruptThread(threadId: string) {
    return this.call("thread_interrupt", { threadId });
  }
  resumeThread(threadId: string, text?: string | null) {
    return this.call("thread_resume", { threadId, text: text ?? null });
  }
  stopThread(threadId: string) {
    return this.call("thread_stop", { threadId });
  }
  renameThread(threadId: string, name: string) {
    return this.call("thread_rename", { threadId, name });
  }
  archiveThread(threadId: string) {
    return this.call("thread_archive", { threadId });
  }
  listApprovals(status?: string | null) {
    return this.call("approval_list", { status: status ?? null });
  }
  decideApproval(requestId: string, decision: string) {
    return this.call("approval_decide", { requestId, decision });
  }
  listPermissionProfiles() {
    return this.call("permission_profiles_list");
  }
  setThreadPermissionMode(threadId: string, mode: string, confirmBypass?: boolean | null, profileId?: string | null) {
    return this.call("thread_set_permission_mode", {
      threadId,
      mode,
      confirmBypass: confirmBypass ?? null,
      profileId: profileId ?? null,
    });
  }
  getPermissionSettings() {
    return this.call("permission_settings_get");
  }
  updatePermissionSettings(defaultMode: string, profileId?: string | null, confirmBypass?: boolean | null) {
    return this.call("permission_settings_update", {
      defaultMode,
      profileId: profileId ?? null,
      confirmBypass: confirmBypass ?? null,
    });
  }
  listWorkspaces() {
    return this.call("workspace_list");
  }
  activeWorkspace() {
    return this.call("workspace_active");
  }
  openWorkspaceDialog() {
    return this.call("workspace_open_dialog");
  }
  activateWorkspace(workspaceId: string) {
    return this.call("workspace_activate", { workspaceId });
  }
  removeWorkspace(workspaceId: string) {
    return this.call("workspace_remove", { workspaceId });
  }
  listShells() {
    return this.call("shells_list");
  }
  listTerminals(workspaceId: string) {
    return this.call("terminal_list", { workspaceId });
  }
  runningTerminals() {
    return this.call("terminals_running");
  }
  createTerminal(workspaceId: string, shellId: string | null, size: TerminalSize) {
    return this.call("terminal_create", { workspaceId, shellId, ...clampTerminalSize(size) });
  }
  restartTerminal(terminalId: string, size: TerminalSize) {
    return this.call("terminal_restart", { terminalId, ...clampTerminalSize(size) });
  }
  closeTerminal(terminalId: string) {
    return this.call("terminal_close", { terminalId });
  }
  // The pieces go in order, each awaited. A piece the host answers "terminal_busy" (the shell's
  // input queue is full: it reads more slowly than the text arrives) is sent again after a pause
  // that grows to TERMINAL_BUSY_PAUSE_LIMIT_MS, for as long as `keepWaiting` allows (by default
  // not at all); any other failure, or a busy one no longer waited for, rejects the write and the
  // rest is not sent. `sent` hears of the length of each piece the host took.
  async writeTerminal(
    terminalId: string,
    text: string,
    keepWaiting: () => boolean = () => false,
    sent: (units: number) => void = () => {},
  ): Promise<void> {
    for (const data of splitTerminalText(text)) {
      let pause = TERMINAL_BUSY_FIRST_PAUSE_MS;
      for (;;) {
        try {
          await this.call("terminal_write", { terminalId, data });
          sent(data.length);
          break;
        } catch (failure) {
          if ((failure as ZephaltError).code !== "terminal_busy" || !keepWaiting()) throw failure;
          await new Promise((resume) => setTimeout(resume, pause));
          if (!keepWaiting()) throw failure;
        }
        pause = Math.min(pause * 2, TERMINAL_BUSY_PAUSE_LIMIT_MS);
      }
    }
  }
  resizeTerminal(terminalId: string, size: TerminalSize) {
    return this.call("terminal_resize", { terminalId, ...clampTerminalSize(size) });
  }
  async attachTerminal(terminalId: string, onBytes: (bytes: Uint8Array) => void): Promise<string | null> {
    try {
      return await this.transport.attachTerminal(terminalId, onBytes);
    } catch (failure) {
      throw normalizeIpcError(failure);
    }
  }
  async streamThread(threadId: string, onEvent: (event: unknown) => void): Promise<() => void> {
    try {
      return await this.transport.streamThread(threadId, onEvent);
    } catch (failure) {
      throw normalizeIpcError(failure);
    }
  }
  detachTerminal(attachmentId: string) {
    return this.call("terminal_detach", { attachmentId });
  }
  ackTerminal(attachmentId: string, bytes: number) {
    return this.call("terminal_ack", { attachmentId, bytes: clampAckBytes(bytes) });
  }
  setActiveTerminal(workspaceId: string, terminalId: string | null) {
    return this.call("terminal_set_active", { workspaceId, terminalId });
  }
  async setNativeTheme(theme: NativeTheme): Promise<void> {
    try {
      await this.transport.setNativeTheme(theme);
    } catch {
      // The window keeps its frame; the page is styled either way.
    }
  }
}
