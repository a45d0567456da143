// Command calls and channels, over the bridge the host injects into its own pages.
import { hostBridge } from "./bridge";

export function isInHost(): boolean {
  return hostBridge() !== undefined;
}

// Calls a command; resolves with its answer, rejects with the error object or the host's text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = hostBridge();
  if (ipc === undefined) return Promise.reject("Command " + cmd + " not found: not in the desktop host");
  return ipc.invoke(cmd, args) as Promise<T>;
}

// A receiver the page passes to a command; the host sends it messages in order.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    const ipc = hostBridge();
    this.id = ipc === undefined ? 0 : ipc.register((message) => this.onmessage(message as T));
  }

  // Stops delivery to this page; the host drops the channel when its next message finds no receiver.
  close(): void {
    hostBridge()?.unregister(this.id);
  }

  toJSON(): string {
    return "__CHANNEL__:" + this.id;
  }
}

// The host dispatches this event on the window when the core stops writing its database, or a
// thread gains or loses output that only memory holds: nothing the event feed can carry, since
// no event can be stored then. Whoever shows that state reads it again.
export const RECORD_STATE_EVENT = "zephalt:record-state";

// Calls `listener` on each such event; answers the function that stops listening.
export function onRecordStateChange(listener: () => void): () => void {
  window.addEventListener(RECORD_STATE_EVENT, listener);
  return () => window.removeEventListener(RECORD_STATE_EVENT, listener);
}

// The host dispatches this event on the window, with {threadIds} as its detail, when threads' current
// activity changed while their status stayed (an agent retrying moves to its next attempt): no event
// is recorded for that. Whoever shows those threads reads them again.
export const THREAD_ACTIVITY_EVENT = "zephalt:thread-activity";

// Calls `listener` with the ids of each such event; answers the function that stops listening.
export function onThreadActivity(listener: (threadIds: readonly string[]) => void): () => void {
  const handle = (event: Event) => {
    const ids = (event as CustomEvent<{ threadIds?: unknown } | null>).detail?.threadIds;
    if (Array.isArray(ids)) listener(ids.filter((id): id is string => typeof id === "string"));
  };
  window.addEventListener(THREAD_ACTIVITY_EVENT, handle);
  return () => window.removeEventListener(THREAD_ACTIVITY_EVENT, handle);
}
