#pragma once
// The in-process bus that hands every recorded event, after its transaction committed, to the
// parts of the process that follow the log. One per process, owned by the core runtime.
//
// Writers publish under the connection lock, right after the commit, in append order; so every
// subscriber sees the events of the process in ascending sequence order and never one that was
// rolled back. Lock order: the connection lock, then the bus lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "zephalt/core/events/envelope.hpp"

namespace zephalt::core::events {

// A subscriber's callback: true to stay subscribed, false to be removed. It runs on whichever
// thread records an event, with the connection lock and the bus lock held: it must do short,
// constant work and must not subscribe, unsubscribe, publish or touch the database.
using EventCallback = std::move_only_function<bool(const EventEnvelope&)>;

struct EventSubscriber {
  std::uint64_t id = 0;
  EventCallback callback;
};

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Adds the callback at the end of the list; gives its identifier (1 for the first, never reused).
  [[nodiscard]] std::uint64_t subscribe(EventCallback callback);
  // Removes every entry with this identifier; true when one was removed.
  bool unsubscribe(std::uint64_t id);
  // Calls every present subscriber once, in list order. One that returns false is removed at once;
  // the later ones are still called.
  void publish(const EventEnvelope& envelope);
  // Publishes each envelope in turn, in the order given (append order).
  void publish_all(std::span<const EventEnvelope> envelopes);

  [[nodiscard]] std::size_t subscriber_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EventSubscriber> subscribers_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace zephalt::core::events
