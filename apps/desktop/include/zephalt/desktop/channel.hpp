#pragma once
// Page-side channels: a page passes a reference to a receiver it created, and the host turns it
// into a handle the core can share, keep and use from any thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephalt::desktop {

class Channel {
 public:
  virtual ~Channel() = default;

  // Hands one message to the page's receiver, to be delivered after every message sent before it.
  // Safe from any thread. Never blocks and never waits for the page: senders call it while holding
  // the connection and bus locks, or a terminal session's output lock. True when the host accepted
  // the message; false when it cannot be delivered (the page is gone or was reloaded).
  [[nodiscard]] virtual bool send_text(std::string_view text) = 0;
  // The same for raw bytes that are not JSON (terminal output).
  [[nodiscard]] virtual bool send_bytes(std::string_view bytes) = 0;
  // The same for a byte stream (terminal output), whose message boundaries mean nothing: bytes
  // sent back to back this way on one channel may reach the page joined into one message. They
  // are never joined with a message sent by send_text or send_bytes.
  [[nodiscard]] virtual bool send_stream(std::string_view bytes) { return send_bytes(bytes); }
};

using ChannelHandle = std::shared_ptr<Channel>;

// Turns the JSON value a page passed as a channel argument into a channel handle; the error is the
// reason the reference was refused.
class ChannelResolver {
 public:
  virtual ~ChannelResolver() = default;
  [[nodiscard]] virtual std::expected<ChannelHandle, std::string> resolve(const nlohmann::json& reference) = 0;
};

}  // namespace zephalt::desktop
