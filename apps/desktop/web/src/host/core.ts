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
