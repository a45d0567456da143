#pragma once
// The interrupt waiting for the tool's confirmation. At most one waits; it is found, answered and
// removed only by its own request id, so an older waiter giving up never takes a newer one's place.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zephalt::providers::claude {

enum class InterruptAnswer : std::uint8_t {
  Confirmed,  // the tool answered success
  Refused,    // the tool answered with an error
  NoAnswer,   // nothing arrived before the deadline
  Closed,     // replaced by a newer interrupt, or the tool's output ended
};

class PendingInterrupt {
 public:
  struct Waiter;

  // Registers an interrupt with this request id; a waiter registered earlier wakes with Closed.
  [[nodiscard]] std::shared_ptr<Waiter> arm(std::string request_id);
  // The tool answered this request id: the waiting interrupt with this id gets the outcome.
  // False when no interrupt with this id waits.
  bool complete(std::string_view request_id, bool success);
  // Waits for the waiter's answer until the deadline; afterwards it no longer waits.
  [[nodiscard]] InterruptAnswer wait(const std::shared_ptr<Waiter>& waiter,
                                     std::chrono::steady_clock::time_point deadline);
  // The tool's output ended: a waiting interrupt wakes with Closed.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Waiter> current_;
};

struct PendingInterrupt::Waiter {
  std::string request_id;
  std::optional<bool> answer;
  bool closed = false;
};

}  // namespace zephalt::providers::claude
