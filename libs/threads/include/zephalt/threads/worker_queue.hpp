#pragma once
// The queue between an agent session and its thread's worker: unbounded and ordered, so the
// session's reader threads never wait; it closes when the last sending end is released. A depth
// above the high-water mark is logged once until the worker catches up.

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

inline constexpr std::size_t kQueueHighWater = 10'000;

namespace detail {
struct WorkerQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<providers::ThreadEvent> events;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool backlog_reported = false;
  std::string thread_id;  // for the log
};
}  // namespace detail

// The sending end, handed to the provider as its EventSink. emit never blocks and never fails;
// after the worker ended the event is dropped.
class QueueSink final : public providers::EventSink {
 public:
  explicit QueueSink(std::shared_ptr<detail::WorkerQueueState> state);
  ~QueueSink() override;
  QueueSink(const QueueSink&) = delete;
  QueueSink& operator=(const QueueSink&) = delete;
  void emit(providers::ThreadEvent event) override;

 private:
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
  [[nodiscard]] std::size_t depth() const;

 private:
  std::shared_ptr<detail::WorkerQueueState> state_;
};

[[nodiscard]] std::pair<std::shared_ptr<QueueSink>, QueueReceiver> make_worker_queue(std::string thread_id);

}  // namespace zephalt::threads
