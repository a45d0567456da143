#pragma once
// The queue between an agent session and its thread's worker: ordered, and bounded by the bytes
// and the number of events it holds. A sender that finds it full waits for the worker (the agent then waits on its
// pipe); a text delta that follows a queued delta of the same message joins it. The queue closes when the last sending
// end is released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zephalt/providers/session.hpp"

namespace zephalt::threads {

// What the queued events of one session may hold, in bytes (their own size and their texts).
inline constexpr std::size_t kQueueByteLimit = 4U << 20U;
// How many events it may hold: each is a write of the worker's, so this bounds how far the thread's
// record may lag behind its agent, and what a quit waits for (small events fill the bytes slowly).
inline constexpr std::size_t kQueueEventLimit = 1024;
// A queued delta grows by the deltas that follow it up to this many bytes of text.
inline constexpr std::size_t kJoinedDeltaLimit = 64U << 10U;

// The bytes an event holds in the queue: its own size and the texts it carries.
[[nodiscard]] std::size_t queued_bytes(const providers::ThreadEvent& event) noexcept;

namespace detail {
struct QueuedEvent {
  providers::ThreadEvent event;
  std::size_t bytes = 0;
};

struct WorkerQueueState {
  std::mutex mutex;
  std::condition_variable ready;  // an event arrived or the last sender left
  std::condition_variable space;  // the worker took an event or ended
  std::deque<QueuedEvent> events;
  std::size_t bytes = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool full_reported = false;
  bool nudged = false;    // something was kept for the worker to record
  std::string thread_id;  // for the log
};

// A thread that holds a thread's handle lock never waits for room in a queue: the worker that
// would make room may be waiting for that lock. Counted by ThreadHandle's lock guard.
[[nodiscard]] bool holds_handle_lock() noexcept;
void count_handle_lock(int change) noexcept;
}  // namespace detail

// The sending end, handed to the provider as its EventSink. emit never fails; it waits while the
// queue is full (except on a thread that holds a handle lock); emit_control never waits: its event
// goes in past the bound, behind what is queued. After the worker ended an event is dropped.
class QueueSink final : public providers::EventSink {
 public:
  explicit QueueSink(std::shared_ptr<detail::WorkerQueueState> state);
  ~QueueSink() override;
  QueueSink(const QueueSink&) = delete;
  QueueSink& operator=(const QueueSink&) = delete;
  void emit(providers::ThreadEvent event) override;
  void emit_control(providers::ThreadEvent event) override;

 private:
  void push(providers::ThreadEvent event, bool may_wait);
  std::shared_ptr<detail::WorkerQueueState> state_;
};

class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::WorkerQueueState> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver();
  // Blocks for the next event; none once every sending end is gone and the queue is empty.
  [[nodiscard]] std::optional<providers::ThreadEvent> receive();
  // Waits at most this long until receive would not block, or a nudge came; false when the time
  // passed.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;
  // Ends a wait_for at once (from any thread): something was kept for the worker to record.
  void nudge() const;
  // Whether a nudge came since the last look; forgets it.
  [[nodiscard]] bool take_nudge() const;
  [[nodiscard]] std::size_t depth() const;
  [[nodiscard]] std::size_t bytes() const;

 private:
  std::shared_ptr<detail::WorkerQueueState> state_;
};

[[nodiscard]] std::pair<std::shared_ptr<QueueSink>, QueueReceiver> make_worker_queue(std::string thread_id);

}  // namespace zephalt::threads
