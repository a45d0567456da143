#pragma once
// A page-side channel that records every message it accepts, and a resolver that hands out such
// channels for references of the form {"channel": <number>}.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zephalt/desktop/channel.hpp"

namespace zephalt::testing {

class RecordingChannel final : public zephalt::desktop::Channel {
 public:
  bool send_text(std::string_view text) override { return record(std::string(text)); }
  bool send_bytes(std::string_view bytes) override { return record(std::string(bytes)); }

  // From now on every send fails, as when the page is gone.
  void close() { closed_ = true; }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  [[nodiscard]] std::string joined() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& m : messages_) out += m;
    return out;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // Every send tried, also those refused after close().
  [[nodiscard]] std::size_t attempts() const { return attempts_; }

 private:
  bool record(std::string message) {
    ++attempts_;
    if (closed_) return false;
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> attempts_{0};
};

class FakeChannelResolver final : public zephalt::desktop::ChannelResolver {
 public:
  // A new channel and the JSON reference that names it.
  std::pair<std::shared_ptr<RecordingChannel>, nlohmann::json> make() {
    auto channel = std::make_shared<RecordingChannel>();
    const int id = next_++;
    channels_[id] = channel;
    return {channel, nlohmann::json{{"channel", id}}};
  }
  std::expected<zephalt::desktop::ChannelHandle, std::string> resolve(const nlohmann::json& reference) override {
    if (!reference.is_object() || !reference.contains("channel") || !reference["channel"].is_number_integer()) {
      return std::unexpected(std::string("the value is not a channel reference"));
    }
    auto found = channels_.find(reference["channel"].get<int>());
    if (found == channels_.end()) return std::unexpected(std::string("no such channel"));
    return found->second;
  }

 private:
  std::map<int, std::shared_ptr<RecordingChannel>> channels_;
  int next_ = 1;
};

}  // namespace zephalt::testing
