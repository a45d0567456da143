// Probes the host from inside the page and reports what it saw through the test command.
const ipc = window.__ZEPHALT_IPC__;
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: typeof error === "string" ? error : JSON.stringify(error) }),
  );
const postText = (text) => settle(window.webkit.messageHandlers.zephalt.postMessage(text).then(JSON.parse));
const post = (message) => postText(JSON.stringify(message));
// A call message of exactly `length` characters, posted without the invoke key.
const sizedCall = (length) => {
  const bare = JSON.stringify({ cmd: "boot", args: { text: "" }, page: "x" });
  return JSON.stringify({ cmd: "boot", args: { text: "x".repeat(length - bare.length) }, page: "x" });
};
const callLimit = 4 * 1024 * 1024;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

function blockedLoads() {
  const img = new Image();
  img.src = "https://example.invalid/pixel.png";
  const script = document.createElement("script");
  script.textContent = "window.injectedRan = true;";
  document.body.append(script);
  const frame = document.createElement("iframe");
  frame.src = "https://example.invalid/";
  document.body.append(frame);
  return settle(fetch("https://example.invalid/data"));
}

function channelOrder(count) {
  return new Promise((resolve) => {
    let expected = 0;
    let inOrder = true;
    const id = ipc.register((message) => {
      if (message.n !== expected) inOrder = false;
      expected += 1;
      if (expected === count) resolve({ received: expected, inOrder });
    });
    ipc.invoke("test_channel", { channel: "__CHANNEL__:" + id, count }).catch(() => resolve({ received: -1 }));
  });
}

// Messages of every length up to `count` bytes, each byte i of message n (i * 31 + n) % 256.
function channelBytes(count) {
  return new Promise((resolve) => {
    let received = 0;
    let intact = true;
    const id = ipc.register((message) => {
      const n = received;
      if (!(message instanceof Uint8Array) || message.length !== n) intact = false;
      else for (let i = 0; i < n; i++) if (message[i] !== (i * 31 + n) % 256) intact = false;
      received += 1;
      if (received === count) resolve({ received, intact });
    });
    ipc.invoke("test_channel", { channel: "__CHANNEL__:" + id, count, bytes: true }).catch(() => resolve({ received: -1 }));
  });
}

async function probe() {
  const report = { hasBridge: ipc !== undefined, frozen: Object.isFrozen(ipc) };
  report.fetch = await blockedLoads();
  report.boot = await settle(ipc.invoke("boot", {}));
  report.unknown = await settle(ipc.invoke("no_such_command", {}));
  report.hostCommand = await settle(ipc.invoke("plugin:opener|open_url", { url: "https://example.invalid/" }));
  report.theme = await settle(ipc.invoke("plugin:window|set_theme", { label: "main", value: "dark" }));
  report.systemTheme = await settle(ipc.invoke("plugin:window|set_theme", { label: "main", value: null }));
  report.badTheme = await settle(ipc.invoke("plugin:window|set_theme", { label: "main", value: "blue" }));
  report.eventPlugin = await settle(ipc.invoke("plugin:event|listen", { event: "x" }));
  report.noKey = await post({ cmd: "boot", args: {}, page: "x" });
  report.wrongKey = await post({ cmd: "boot", args: {}, key: "0123456789abcdefghij", page: "x" });
  report.atLimit = await postText(sizedCall(callLimit));
  report.overLimit = await postText(sizedCall(callLimit + 1));
  report.overLimitInvoked = await settle(ipc.invoke("boot", { text: "x".repeat(callLimit) }));
  report.channel = await channelOrder(2000);
  report.channelBytes = await channelBytes(300);
  await nextTask();
  report.inlineRan = window.inlineRan === true;
  report.injectedRan = window.injectedRan === true;
  report.violations = [...new Set(violations)].sort();
  await ipc.invoke("test_report", report);
  await ipc.invoke("window_ready", {});
  // Animation frames run only in a shown window: the second one follows a painted frame.
  requestAnimationFrame(() => requestAnimationFrame(() => ipc.invoke("test_report", { painted: true })));
}

probe();
