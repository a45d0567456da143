/*
 * Turns approval events into messages, carries them from the event listener to a waiting reader,
 * and matches them to the threads that asked. The listener passes over unrelated envelopes and
 * pushes the rest through a sender; the receiver blocks on queue state that both ends share under
 * one mutex. ApprovalIndex pairs request ids with thread ids whichever comes first, the routing or
 * the resolution, so a caller of route must act on a resolution it hands back.
 */
#include "zephalt/threads/approvals.hpp"

#include <algorithm>
#include <array>

#include "zephalt/core/events/envelope.hpp"

namespace zephalt::threads {

core::ApprovalDecision ApprovalResolution::decision() const noexcept {
  // Values 0 to 4 are approvals carrying that decision; 5 is denied and anything above is expired,
  // and both of those read as Deny here.
  return value_ <= 4 ? static_cast<core::ApprovalDecision>(value_) : core::ApprovalDecision::Deny;
}

std::string ApprovalResolution::log_form() const {
  static constexpr std::array<std::string_view, 5> kDecisions{"Deny", "ApproveOnce", "ApproveForThread",
                                                              "ApproveForWorkspace", "AllowViaRule"};
  if (value_ <= 4) return "Approved(" + std::string(kDecisions[value_]) + ")";
  return value_ == 5 ? "Denied" : "Expired";
}

std::optional<ApprovalMessage> approval_message(const core::events::EventEnvelope& envelope) {
  namespace ev = core::events;
  if (const auto* approved = envelope.payload.get_if<ev::ApprovalApproved>()) {
    return ApprovalMessage{approved->request_id, ApprovalResolution::approved(approved->decision)};
  }
  if (const auto* denied = envelope.payload.get_if<ev::ApprovalDenied>()) {
    return ApprovalMessage{denied->request_id, ApprovalResolution::denied()};
  }
  if (const auto* expired = envelope.payload.get_if<ev::ApprovalExpired>()) {
    return ApprovalMessage{expired->request_id, ApprovalResolution::expired()};
  }
  return std::nullopt;
}

ApprovalSender::~ApprovalSender() {
  if (!state_) return;
  {
    // The flag changes under the mutex that receive tests it under. Set without it, the wake-up
    // could fall between that test and the wait and be lost.
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.notify_all();
}

bool ApprovalSender::send(ApprovalMessage message) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->messages.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
}

ApprovalReceiver::~ApprovalReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->messages.clear();
}

std::optional<ApprovalMessage> ApprovalReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->messages.empty() || state_->sender_gone; });
  // The sender's end wakes the wait too, but queued messages still come out first: nullopt means
  // gone and drained.
  if (state_->messages.empty()) return std::nullopt;
  ApprovalMessage message = std::move(state_->messages.front());
  state_->messages.pop_front();
  return message;
}

std::pair<ApprovalSender, ApprovalReceiver> make_approval_queue() {
  auto state = std::make_shared<detail::ApprovalQueueState>();
  return {ApprovalSender(state), ApprovalReceiver(state)};
}

core::events::EventCallback approval_resolution_listener(ApprovalSender sender) {
  return [sender = std::move(sender)](const core::events::EventEnvelope& envelope) mutable {
    auto message = approval_message(envelope);
    // Unrelated events count as handled; false comes back only once the receiver is gone.
    if (!message) return true;
    return sender.send(std::move(*message));
  };
}

std::optional<ApprovalResolution> ApprovalIndex::route(const std::string& request_id, const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto early =
      std::find_if(early_.begin(), early_.end(), [&](const ApprovalMessage& m) { return m.request_id == request_id; });
  if (early != early_.end()) {
    // Copied out before the erase invalidates the iterator.
    ApprovalResolution resolution = early->resolution;
    early_.erase(early);
    return resolution;
  }
  pending_[request_id] = thread_id;
  return std::nullopt;
}

void ApprovalIndex::withdraw(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  pending_.erase(request_id);
  withdrawn_.insert(request_id);
}

std::optional<std::string> ApprovalIndex::take(const ApprovalMessage& message) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(message.request_id); it != pending_.end()) {
    std::string thread_id = std::move(it->second);
    pending_.erase(it);
    return thread_id;
  }
  // A withdrawn request's resolution is swallowed once and its mark removed. Any other unknown one
  // may have come before its route call, so it is kept, with the oldest dropped past the limit.
  if (withdrawn_.erase(message.request_id) > 0) return std::nullopt;
  early_.push_back(message);
  while (early_.size() > kEarlyApprovalLimit) early_.pop_front();
  return std::nullopt;
}

std::size_t ApprovalIndex::early_size() const {
  std::lock_guard lock(mutex_);
  return early_.size();
}

bool ApprovalIndex::is_routed(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(request_id);
}

}  // namespace zephalt::threads
