// The thin adapter over the host's page-side library: named-command calls and ordered channels.
import { Channel, invoke, isInHost } from "../../host/core";
import { getCurrentWindow, type NativeTheme } from "../../host/window";
import type { EventEnvelope } from "./types";

export interface IpcTransport {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  subscribe(onEvent: (event: EventEnvelope) => void): Promise<() => Promise<void>>;
  attachTerminal(terminalId: string, onBytes: (bytes: Uint8Array) => void): Promise<string | null>;
  streamThread(threadId: string, onEvent: (event: unknown) => void): Promise<() => void>;
  setNativeTheme(theme: NativeTheme): Promise<void>;
}

function toBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  return new Uint8Array(0);
}

// The transport over the page-side library (part of the page's first script). Outside the desktop
// host there is none (null).
export async function loadTransport(): Promise<IpcTransport | null> {
  if (!isInHost()) return null;
  const current = getCurrentWindow();

  return {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args),

    async subscribe(onEvent) {
      const channel = new Channel<EventEnvelope>();
      channel.onmessage = onEvent;
      let id: number;
      try {
        id = await invoke<number>("events_subscribe", { onEvent: channel });
      } catch (error) {
        channel.close();
        throw error;
      }
      return async () => {
        try {
          await invoke<boolean>("events_unsubscribe", { id });
        } finally {
          channel.close();
        }
      };
    },

    async attachTerminal(terminalId, onBytes) {
      const channel = new Channel<unknown>();
      channel.onmessage = (message) => onBytes(toBytes(message));
      return invoke<string | null>("terminal_attach", { terminalId, onOutput: channel });
    },

    async streamThread(threadId, onEvent) {
      let live = true;
      const channel = new Channel<unknown>();
      channel.onmessage = (message) => {
        if (live) onEvent(message);
      };
      await invoke<unknown>("thread_stream", { threadId, onEvent: channel });
      return () => {
        live = false;
      };
    },

    setNativeTheme: (theme) => current.setTheme(theme),
  };
}
