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
    : (() => {
        const values = new Uint8Array(128);
        const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (let i = 0; i < 64; i++) values[alphabet.charCodeAt(i)] = i;
        return (text) => {
          let end = text.length;
          while (end > 0 && text.charCodeAt(end - 1) === 61) end--;
          const out = new Uint8Array((end * 3) >> 2);
          const whole = end & ~3;
          let at = 0;
          for (let i = 0; i < whole; i += 4) {
            const v =
              (values[text.charCodeAt(i)] << 18) |
              (values[text.charCodeAt(i + 1)] << 12) |
              (values[text.charCodeAt(i + 2)] << 6) |
              values[text.charCodeAt(i + 3)];
            out[at++] = v >> 16;
            out[at++] = (v >> 8) & 255;
            out[at++] = v & 255;
          }
          if (end - whole >= 2) {
            const v =
              (values[text.charCodeAt(whole)] << 18) |
              (values[text.charCodeAt(whole + 1)] << 12) |
              (end - whole === 3 ? values[text.charCodeAt(whole + 2)] << 6 : 0);
            out[at++] = v >> 16;
            if (end - whole === 3) out[at++] = (v >> 8) & 255;
          }
          return out;
        };
      })();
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
  decoder: typeof Uint8Array.fromBase64 === "function" ? "the engine's" : "a table",
});
