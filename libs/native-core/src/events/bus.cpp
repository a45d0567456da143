/*
 * Hands each published event to the subscribers in list order, under the one mutex that also
 * guards adding, removing and counting them, so deliveries from different threads do not
 * interleave. A subscriber stays only while its callback returns true.
 */
#include "zephalt/core/events/bus.hpp"

#include <algorithm>

#include "zephalt/base/log.hpp"

namespace zephalt::core::events {
namespace {
constexpr std::string_view kTarget = "zephalt_core::events::bus";
}

std::uint64_t EventBus::subscribe(EventCallback callback) {
  // The id is taken before the lock, so concurrent calls may be stored out of id order;
  // unsubscribe compares ids and does not rely on order.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(mutex_);
  subscribers_.push_back(EventSubscriber{id, std::move(callback)});
  return id;
}

bool EventBus::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(subscribers_, [id](const EventSubscriber& s) { return s.id == id; }) > 0;
}

void EventBus::publish(const EventEnvelope& envelope) {
  std::lock_guard lock(mutex_);
  // Compacts in place, with keep as the next slot to fill. For A, B, C where B returns false, C
  // moves into B's slot and erase removes the last one.
  auto keep = subscribers_.begin();
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    bool stay = false;
    try {
      stay = it->callback(envelope);
    } catch (...) {
      stay = false;  // a callback that throws has failed: it is removed like one that returned false
    }
    if (stay) {
      if (keep != it) *keep = std::move(*it);
      ++keep;
      continue;
    }
    const std::uint64_t dropped = it->id;
    it->callback = nullptr;  // destroyed now, not when the list is compacted
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "events.subscriber_dropped", {{"subscription", dropped}});
    }
  }
  subscribers_.erase(keep, subscribers_.end());
}

void EventBus::publish_all(std::span<const EventEnvelope> envelopes) {
  for (const auto& envelope : envelopes) publish(envelope);
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace zephalt::core::events
