/*
 * Builds the JavaScript that forms the page's end of the bridge to the host. Calls go out through
 * invoke as JSON text, and the host's JSON reply either resolves the promise or is thrown so that
 * it rejects. Messages pushed by the host enter through deliver, which finds each receiver by the
 * id register gave out and skips ids no longer held. A receiver that throws has its error rethrown
 * from a timer, so the rest of the batch still runs.
 */
#include "bridge_script.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "zephalt/desktop/call_message.hpp"

namespace zephalt::desktop {
namespace {

// Not a complete script: it reads key, limit and tooLarge, which bridge_script declares ahead of
// it, and its early return is legal only inside the function wrapped around it. The limit is
// compared in UTF-16 code units, as the host does, and a message exactly at the limit is still
// sent.
constexpr std::string_view kBody = R"JS(
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zephalt;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const page = Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("");
  const receivers = new Map();
  let nextId = 1;
  const answer = (text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error !== undefined ? reply.error : reply.text;
  };
  // Bytes arrive as base64 (the host writes it, so it is always well formed): decoded by the
  // engine where it can, else by atob and one pass over its characters (no callback per byte).
  const decode =
    typeof Uint8Array.fromBase64 === "function"
      ? (text) => Uint8Array.fromBase64(text)
      : (text) => {
          const binary = atob(text);
          const out = new Uint8Array(binary.length);
          for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
          return out;
        };
  const ipc = {
    invoke(cmd, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key, page });
      } catch (error) {
        return Promise.reject(String(error));
      }
      // The host would refuse it unread; it is not sent at all (posting copies it twice over).
      if (message.length > limit) return Promise.reject({ ...tooLarge });
      return post(message).then(answer);
    },
    register(receiver) {
      const id = nextId++;
      receivers.set(id, receiver);
      return id;
    },
    unregister(id) {
      receivers.delete(id);
    },
    deliver(token, batch) {
      if (token !== page) return false;
      for (const [id, kind, payload] of batch) {
        const receiver = receivers.get(id);
        if (receiver === undefined) continue;
        try {
          receiver(kind === 1 ? decode(payload) : JSON.parse(payload));
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
      return true;
    },
  };
  Object.defineProperty(window, "__ZEPHALT_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  // Dumping the key as JSON quotes and escapes it, so a"b becomes "a\"b" and cannot end the
  // literal early; dump throws if the key is not valid UTF-8.
  return "(() => {\n  const key = " + nlohmann::json(std::string(invoke_key)).dump() +
         ";\n  const limit = " + std::to_string(kMaxCallMessageLength) +
         ";\n  const tooLarge = " + call_too_large().ipc().to_json_text() + ";" + std::string(kBody) + "})();\n";
}

}  // namespace zephalt::desktop
