#pragma once
// An event sink that keeps every event of a session and lets a test wait for one that the agent
// reports, with a generous deadline so a loaded machine never fails a test.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/providers/session.hpp"

namespace zephalt::testing {

class EventRecorder final : public providers::EventSink {
 public:
  using Match = std::function<bool(const providers::ThreadEvent&)>;

  void emit(providers::ThreadEvent event) override;

  // Waits until some event matches; false when none did before the deadline.
  [[nodiscard]] bool wait_for(const Match& match, std::chrono::seconds deadline = std::chrono::seconds(180));
  // Waits until `count` events of this kind (by name) arrived.
  [[nodiscard]] bool wait_for_count(std::string_view kind, std::size_t count,
                                    std::chrono::seconds deadline = std::chrono::seconds(180));
  // Waits for the session's last event ("exited"); false when it didn't come.
  [[nodiscard]] bool wait_for_exit(std::chrono::seconds deadline = std::chrono::seconds(180));
  [[nodiscard]] std::vector<providers::ThreadEvent> events() const;
  // The events as their page JSON, one string each, for readable comparisons.
  [[nodiscard]] std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<providers::ThreadEvent> events_;
};

// Matches the first event of this kind (by name: "turn_completed", "exited" ...).
[[nodiscard]] EventRecorder::Match kind_is(std::string kind);

}  // namespace zephalt::testing
