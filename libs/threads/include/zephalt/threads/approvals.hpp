#pragma once
// Carrying the answers to agent approval requests back to their threads: the resolution value,
// the queue from the bus listener to the approvals thread, and the index of routes from approval
// request id to thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::threads {

// One byte: 0 to 4 approved with the ApprovalDecision of that index, 5 denied, 6 expired.
class ApprovalResolution {
 public:
  [[nodiscard]] static ApprovalResolution approved(core::ApprovalDecision decision) {
    return ApprovalResolution(static_cast<std::uint8_t>(decision));
  }
  [[nodiscard]] static ApprovalResolution denied() { return ApprovalResolution(5); }
  [[nodiscard]] static ApprovalResolution expired() { return ApprovalResolution(6); }

  [[nodiscard]] std::uint8_t value() const noexcept { return value_; }
  // The decision the agent is answered with: the approved one, deny for denied and expired.
  [[nodiscard]] core::ApprovalDecision decision() const noexcept;
  // "Approved(ApproveOnce)", "Denied", "Expired".
  [[nodiscard]] std::string log_form() const;

  friend bool operator==(const ApprovalResolution&, const ApprovalResolution&) = default;

 private:
  explicit ApprovalResolution(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

struct ApprovalMessage {
  std::string request_id;
  ApprovalResolution resolution;
};

// The resolution an "approval.approved", "approval.denied" or "approval.expired" event carries.
[[nodiscard]] std::optional<ApprovalMessage> approval_message(const core::events::EventEnvelope& envelope);

// Unbounded first-in-first-out queue with one sending end and one receiving end.
namespace detail {
struct ApprovalQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ApprovalMessage> messages;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class ApprovalSender {
 public:
  explicit ApprovalSender(std::shared_ptr<detail::ApprovalQueueState> state) : state_(std::move(state)) {}
  ApprovalSender(ApprovalSender&&) noexcept = default;
  ApprovalSender& operator=(ApprovalSender&&) = delete;
  ~ApprovalSender();
  // False when the receiving end is gone.
  bool send(ApprovalMessage message);

 private:
  std::shared_ptr<detail::ApprovalQueueState> state_;
};

class ApprovalReceiver {
 public:
  explicit ApprovalReceiver(std::shared_ptr<detail::ApprovalQueueState> state) : state_(std::move(state)) {}
  ApprovalReceiver(ApprovalReceiver&&) noexcept = default;
  ApprovalReceiver& operator=(ApprovalReceiver&&) = delete;
  ~ApprovalReceiver();
  // Blocks for the next message; none once the sending end is gone and the queue is empty.
  [[nodiscard]] std::optional<ApprovalMessage> receive();

 private:
  std::shared_ptr<detail::ApprovalQueueState> state_;
};

[[nodiscard]] std::pair<ApprovalSender, ApprovalReceiver> make_approval_queue();

// The bus subscriber that forwards every resolution to the queue. It never touches the database;
// it asks to be removed only when the receiving end is gone.
[[nodiscard]] core::events::EventCallback approval_resolution_listener(ApprovalSender sender);

inline constexpr std::size_t kEarlyApprovalLimit = 256;

// Routes from approval request id to thread id, resolutions that arrived before their route, and
// requests withdrawn by their thread, whose late resolutions are discarded.
class ApprovalIndex {
 public:
  // Routes a request the thread opened. When its resolution already arrived, that one is taken out
  // of the early queue and given back (and no route is kept): the caller applies it at once.
  [[nodiscard]] std::optional<ApprovalResolution> route(const std::string& request_id, const std::string& thread_id);
  // The thread gave up waiting for the request (its session ended or its turn was interrupted): the
  // route goes, and the resolution that later arrives for it is dropped instead of being parked.
  void withdraw(const std::string& request_id);
  // The thread a resolution belongs to, the route being removed. Without a route the message is
  // parked (the oldest dropped beyond 256), or dropped when its request was withdrawn.
  [[nodiscard]] std::optional<std::string> take(const ApprovalMessage& message);

  [[nodiscard]] std::size_t early_size() const;
  [[nodiscard]] bool is_routed(const std::string& request_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> pending_;
  std::deque<ApprovalMessage> early_;
  std::unordered_set<std::string> withdrawn_;
};

}  // namespace zephalt::threads
