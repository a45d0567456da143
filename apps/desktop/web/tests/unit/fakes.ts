// A transport standing in for the desktop host: commands answer from handlers, every call is kept.
import type { IpcTransport } from "../../src/lib/ipc/transport";
import type { EventEnvelope, Settings } from "../../src/lib/ipc/types";
import type { ApprovalView } from "../../src/permissions/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeTransport implements IpcTransport {
  calls: Call[] = [];
  eventListener: ((event: EventEnvelope) => void) | null = null;
  nativeThemes: (string | null)[] = [];

  constructor(private readonly handlers: Record<string, Handler> = {}) {}

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (handler === undefined) throw `Command ${cmd} not found`;
    return (await handler(args)) as T;
  }

  async subscribe(onEvent: (event: EventEnvelope) => void): Promise<() => Promise<void>> {
    const id = await this.invoke<number>("events_subscribe", {});
    this.eventListener = onEvent;
    return async () => {
      this.eventListener = null;
      await this.invoke("events_unsubscribe", { id });
    };
  }

  async attachTerminal(terminalId: string): Promise<string | null> {
    return this.invoke<string | null>("terminal_attach", { terminalId });
  }

  // Thread streams opened so far; a muted one receives nothing more.
  streams: { threadId: string; onEvent: (message: unknown) => void; muted: boolean }[] = [];

  async streamThread(threadId: string, onEvent: (message: unknown) => void = () => {}): Promise<() => void> {
    await this.invoke("thread_stream", { threadId });
    const stream = { threadId, onEvent, muted: false };
    this.streams.push(stream);
    return () => {
      stream.muted = true;
    };
  }

  emitThreadStream(message: unknown): void {
    for (const stream of this.streams) if (!stream.muted) stream.onEvent(message);
  }

  async setNativeTheme(theme: "dark" | "light" | null): Promise<void> {
    this.nativeThemes.push(theme);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function event(seq: number, type = "app.started", payload: Record<string, unknown> = {}): EventEnvelope {
  return {
    id: `evt_${seq}`,
    seq,
    version: 1,
    occurredAt: "2026-01-01T00:00:00Z",
    source: "core",
    correlation: { workspaceId: null, threadId: null, missionId: null, providerId: null, requestId: null },
    type,
    payload,
  };
}

export const SETTINGS: Settings = { theme: "dark", motion: "system", density: "comfortable", sidebarCollapsed: false };

export const INFO = {
  name: "Zephalt",
  version: "0.1.1",
  channel: "stable",
  platform: "linux",
  arch: "x86_64",
  flags: { surfaces: [] },
};

// A promise with its resolve and reject in hand.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A pending approval request as approval_list sends it.
export function approvalRequest(id: string, overrides: Partial<ApprovalView> = {}): ApprovalView {
  return {
    id,
    action: {
      id: `act_${id}`,
      threadId: "thr_0123456789abcdef",
      workspaceId: "wsp_fedcba9876543210",
      providerId: "claude_code",
      action: { kind: "command", command: "rm -rf build", argv: ["rm", "-rf", "build"] },
      summary: `Delete build output ${id}`,
      requestedAt: "2026-01-01T00:00:00Z",
    },
    decision: { effect: "ask", scopes: ["filesystem.write", "destructive"], reason: "Deletes files.", approvable: true },
    permissionMode: "approve",
    status: "pending",
    resolvedDecision: null,
    allowedDecisions: ["deny", "approve_once", "approve_for_thread", "approve_for_workspace"],
    grantCoverage: "commands starting with rm",
    context: { threadName: "Tidy up", workspaceName: "alpha", providerName: "Claude Code" },
    createdAt: new Date().toISOString(),
    expireReason: null,
    ...overrides,
  };
}
