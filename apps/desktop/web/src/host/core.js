// Command calls and channels, over the bridge the host injects into its own pages.

function bridge() {
  return typeof window !== "undefined" ? window.__ZEPHALT_IPC__ : undefined;
}

export function isInHost() {
  return bridge() !== undefined;
}

// Calls a command; resolves with its answer, rejects with the error object or the host's text.
export function invoke(cmd, args = {}) {
  const ipc = bridge();
  if (ipc === undefined) return Promise.reject("Command " + cmd + " not found: not in the desktop host");
  return ipc.invoke(cmd, args);
}

// A receiver the page passes to a command; the host sends it messages in order.
export class Channel {
  constructor() {
    const ipc = bridge();
    this.onmessage = () => {};
    this.id = ipc === undefined ? 0 : ipc.register((message) => this.onmessage(message));
  }

  toJSON() {
    return "__CHANNEL__:" + this.id;
  }
}
