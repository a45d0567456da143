// The object the desktop host injects into its own pages before any of their scripts run.
export interface HostBridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  register(receiver: (message: unknown) => void): number;
  unregister(id: number): void;
}

declare global {
  interface Window {
    __ZEPHALT_IPC__?: HostBridge;
  }
}

export function hostBridge(): HostBridge | undefined {
  return typeof window !== "undefined" ? window.__ZEPHALT_IPC__ : undefined;
}
