// Receives the benchmark's messages and tells the host when each run has them all.
const ipc = window.__ZEPHALT_IPC__;
let expected = 0;
let received = 0;
let bytes = 0;

function receive(message) {
  bytes += message instanceof Uint8Array ? message.length : 1;
  received += 1;
  if (received === expected) ipc.invoke("bench_done", { received, bytes });
}

const id = ipc.register(receive);
// The baseline: the same batches handed to the page by one evaluate call each, decoded the same way
// (the bridge's decoder, copied).
const decode =
  typeof Uint8Array.fromBase64 === "function"
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
        const binary = atob(text);
        const out = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
        return out;
      };
window.benchDeliver = (batch) => {
  for (const [, kind, payload] of batch) receive(kind === 1 ? decode(payload) : JSON.parse(payload));
  return true;
};
window.benchStart = (count) => {
  expected = count;
  received = 0;
  bytes = 0;
};
ipc.invoke("bench_ready", {
  channel: "__CHANNEL__:" + id,
  decoder: typeof Uint8Array.fromBase64 === "function" ? "the engine's" : "atob's",
});
