#include "zephalt/threads/worker_queue.hpp"

#include "zephalt/base/log.hpp"

namespace zephalt::threads {

namespace {
constexpr std::string_view kWorkerLogTarget = "zephalt_threads::worker";
}

QueueSink::QueueSink(std::shared_ptr<detail::WorkerQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

QueueSink::~QueueSink() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
}

void QueueSink::emit(providers::ThreadEvent event) {
  std::size_t depth = 0;
  bool report = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return;
    state_->events.push_back(std::move(event));
    depth = state_->events.size();
    if (depth > kQueueHighWater && !state_->backlog_reported) {
      state_->backlog_reported = true;
      report = true;
    }
  }
  state_->ready.notify_one();
  if (report) {
    core::log::warn(kWorkerLogTarget, "thread.queue_backlog",
                    {{"thread_id", state_->thread_id}, {"depth", static_cast<std::uint64_t>(depth)}});
  }
}

QueueReceiver::~QueueReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->events.clear();
}

std::optional<providers::ThreadEvent> QueueReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->events.empty() || state_->senders == 0; });
  if (state_->events.empty()) return std::nullopt;
  providers::ThreadEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  // Report a later backlog again once the worker has caught up.
  if (state_->events.size() < kQueueHighWater / 2) state_->backlog_reported = false;
  return event;
}

std::size_t QueueReceiver::depth() const {
  std::lock_guard lock(state_->mutex);
  return state_->events.size();
}

std::pair<std::shared_ptr<QueueSink>, QueueReceiver> make_worker_queue(std::string thread_id) {
  auto state = std::make_shared<detail::WorkerQueueState>();
  state->thread_id = std::move(thread_id);
  auto sink = std::make_shared<QueueSink>(state);
  return {std::move(sink), QueueReceiver(std::move(state))};
}

}  // namespace zephalt::threads
