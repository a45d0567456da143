#pragma once
// The channels of one web view: one FIFO of messages for the page, filled from any thread and
// drained on the main loop, many messages per delivery script. Every channel belongs to the page
// load it was opened in: when the next page starts loading, the old channels close (a send answers
// false) and their queued messages are dropped, so old channel ids never reach the new page.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/desktop/channel.hpp"

namespace zephalt::desktop {

// The text a page passes for one of its channels: this prefix and a decimal id.
inline constexpr std::string_view kChannelReferencePrefix = "__CHANNEL__:";

struct PageMessage {
  std::string page_token;
  std::uint64_t channel_id = 0;
  bool bytes = false;   // raw bytes, delivered as base64
  std::string payload;  // JSON text, or the raw bytes
};

// One script for the page and the page it is meant for.
struct DeliveryScript {
  std::string page_token;
  std::string script;
};

class PageChannels {
 public:
  // `wake` is called, from the sending thread and without any lock held, when the queue turns from
  // empty to non-empty; it schedules a drain on the main loop.
  explicit PageChannels(std::function<void()> wake);
  ~PageChannels();
  PageChannels(const PageChannels&) = delete;
  PageChannels& operator=(const PageChannels&) = delete;

  // A page starts loading in the web view: every channel opened so far closes.
  void page_load_started();
  // Closes the channels of one page (the page that carried this token is gone).
  void close_page(std::string_view page_token);

  // A channel for the page reference ("__CHANNEL__:<id>") passed by the page with `page_token`.
  [[nodiscard]] std::expected<ChannelHandle, std::string> open(std::string_view page_token,
                                                               const nlohmann::json& reference);

  // Every queued message, oldest first.
  [[nodiscard]] std::vector<PageMessage> take();
  // The oldest queued messages as one delivery script for the page: whole messages of one page, at
  // most about `max_script_bytes` of them (a single larger message gets a script of its own), and
  // whether messages are left for another script. The host takes one script per turn of its main
  // loop, so the page runs one script while the next is written. A script evaluates to false when
  // the page it names is no longer the one shown; the host then closes that page's channels
  // (close_page).
  struct TakenScript {
    std::optional<DeliveryScript> script;
    bool more = false;
  };
  [[nodiscard]] TakenScript take_script(std::size_t max_script_bytes = 1 << 20);

 private:
  struct State;
  class PageChannel;
  std::shared_ptr<State> state_;
};

// A channel resolver for one call: page references become channels of that call's page.
class CallChannels final : public ChannelResolver {
 public:
  CallChannels(PageChannels& channels, std::string page_token)
      : channels_(channels), page_token_(std::move(page_token)) {}
  [[nodiscard]] std::expected<ChannelHandle, std::string> resolve(const nlohmann::json& reference) override {
    return channels_.open(page_token_, reference);
  }

 private:
  PageChannels& channels_;
  std::string page_token_;
};

// One delivery script for the page's injected library:
// window.__ZEPHALT_IPC__.deliver(token, [[id, 0, "json text"] | [id, 1, "base64"], ...]).
[[nodiscard]] std::string delivery_script(std::string_view page_token, const std::vector<PageMessage>& messages);

}  // namespace zephalt::desktop
