/*
 * Carries a session's events from the provider's sinks to the thread's worker through one shared,
 * mutex-guarded state. Pushing joins neighbouring text deltas and may wait on `space` until the
 * worker has taken enough; the worker waits on `ready` for events, a nudge or the end of the
 * senders. The queue is bounded by event count and by estimated bytes, so each entry's size has to
 * stay in step with the total. Destroying the receiver discards what is queued and releases
 * waiting senders.
 */
#include "zephalt/threads/worker_queue.hpp"

#include "zephalt/base/log.hpp"

namespace zephalt::threads {

namespace {

constexpr std::string_view kWorkerLogTarget = "zephalt_threads::worker";
// What an approval request's action may carry besides its summary (command line, paths, host).
constexpr std::size_t kActionAllowance = 1024;
// A string's text beyond what it keeps in place.
std::size_t heap_text(const std::string& text) noexcept { return text.capacity() > 15 ? text.capacity() : 0; }
std::size_t heap_text(const std::optional<std::string>& text) noexcept { return text ? heap_text(*text) : 0; }

// The delta the event joins: the last one queued when it is a delta of the same message that
// stays within the joined size.
providers::event::MessageDelta* joinable(detail::WorkerQueueState& state, const providers::ThreadEvent& event) {
  // Looking at the last entry alone keeps the order: a delta never moves ahead of an event queued
  // between it and an earlier delta of its message.
  const auto* delta = event.get_if<providers::event::MessageDelta>();
  if (delta == nullptr || state.events.empty()) return nullptr;
  auto* last = std::get_if<providers::event::MessageDelta>(&state.events.back().event.kind);
  if (last == nullptr || last->message_id != delta->message_id) return nullptr;
  if (last->text.size() + delta->text.size() > kJoinedDeltaLimit) return nullptr;
  return last;
}

}  // namespace

// Estimates what an entry costs in memory: the fixed size of a queued event plus the text it holds
// on the heap. A status whose detail has a capacity of 40 costs 40 on top of the fixed size; one
// with a capacity of 15 adds nothing.
std::size_t queued_bytes(const providers::ThreadEvent& event) noexcept {
  namespace ev = providers::event;
  const std::size_t texts = std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::SessionStarted>)
          return heap_text(e.provider_session_id) + heap_text(e.model);
        if constexpr (std::is_same_v<E, ev::Status>) return heap_text(e.detail);
        if constexpr (std::is_same_v<E, ev::MessageDelta> || std::is_same_v<E, ev::MessageCompleted>) {
          return heap_text(e.message_id) + heap_text(e.text);
        }
        if constexpr (std::is_same_v<E, ev::ToolRequested>) {
          return heap_text(e.tool_call_id) + heap_text(e.tool) + heap_text(e.summary);
        }
        if constexpr (std::is_same_v<E, ev::ToolStarted>) return heap_text(e.tool_call_id);
        if constexpr (std::is_same_v<E, ev::ToolCompleted>) return heap_text(e.tool_call_id) + heap_text(e.summary);
        if constexpr (std::is_same_v<E, ev::ApprovalRequired>) {
          return heap_text(e.request_id) + heap_text(e.action.summary) + kActionAllowance;
        }
        if constexpr (std::is_same_v<E, ev::FileChanged>) return heap_text(e.path);
        if constexpr (std::is_same_v<E, ev::Error>) return heap_text(e.code) + heap_text(e.message);
        return 0;
      },
      event.kind);
  return sizeof(detail::QueuedEvent) + texts;
}

namespace detail {
namespace {
// A count for each thread rather than a flag, so nested locks still read as held until the last
// one is released.
thread_local int g_handle_locks_held = 0;
}  // namespace
bool holds_handle_lock() noexcept { return g_handle_locks_held > 0; }
void count_handle_lock(int change) noexcept { g_handle_locks_held += change; }
}  // namespace detail

// Each sink counts as one sender, and the receiver sees the queue as closed once the count is back
// to zero.
QueueSink::QueueSink(std::shared_ptr<detail::WorkerQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

QueueSink::~QueueSink() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Wakes a waiting worker so that it notices when the last sender has gone.
  state_->ready.notify_all();
}

// A thread holding a handle lock must not wait for space: the worker needs the handle's lock to
// apply what it takes, so the two could block each other. Such an event goes in even when the
// queue is full.
void QueueSink::emit(providers::ThreadEvent event) { push(std::move(event), !detail::holds_handle_lock()); }

// Control events never wait, so they can take the queue past its limits.
void QueueSink::emit_control(providers::ThreadEvent event) { push(std::move(event), false); }

void QueueSink::push(providers::ThreadEvent event, bool may_wait) {
  // Measured before the event is moved into the queue.
  const std::size_t bytes = queued_bytes(event);
  const std::size_t added_text =
      event.get_if<providers::event::MessageDelta>() ? event.get_if<providers::event::MessageDelta>()->text.size() : 0;
  bool report = false;
  std::size_t depth = 0;
  {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    // An event larger than the whole bound goes in alone, once the queue is empty.
    const auto room = [&] {
      // Worked out again at each wake, because the last entry may have been taken meanwhile. A
      // joining delta adds its text alone and no entry, so the event limit doesn't apply to it.
      const bool joins = joinable(s, event) != nullptr;
      const std::size_t needed = joins ? added_text : bytes;
      return s.receiver_gone || s.events.empty() ||
             (s.bytes + needed <= kQueueByteLimit && (joins || s.events.size() < kQueueEventLimit));
    };
    if (may_wait && !room()) {
      if (!s.full_reported) {
        s.full_reported = true;
        report = true;
        depth = s.events.size();
      }
      s.space.wait(lock, room);
    }
    // Without a receiver the event is dropped silently, which also lets senders that were waiting
    // finish.
    if (s.receiver_gone) return;
    if (auto* last = joinable(s, event)) {
      last->text += event.get_if<providers::event::MessageDelta>()->text;
      // The entry and the total grow by the same amount, since receive() later subtracts the
      // entry's bytes from the total.
      s.events.back().bytes += added_text;
      s.bytes += added_text;
      return;  // the worker was woken for the delta it joined
    }
    s.events.push_back(detail::QueuedEvent{std::move(event), bytes});
    s.bytes += bytes;
  }
  state_->ready.notify_one();
  // Logged after the lock is released, so logging doesn't hold up the worker or other senders.
  if (report) {
    core::log::warn(kWorkerLogTarget, "thread.queue_full",
                    {{"thread_id", state_->thread_id}, {"depth", static_cast<std::uint64_t>(depth)}});
  }
}

QueueReceiver::~QueueReceiver() {
  // A receiver that was moved from has no state left to close.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->events.clear();
    state_->bytes = 0;
  }
  state_->space.notify_all();
}

std::optional<providers::ThreadEvent> QueueReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  // Events still queued when the last sender goes are handed out first; nullopt comes once the
  // queue is also empty. A nudge doesn't end this wait, so the worker calls wait_for and
  // take_nudge beforehand.
  state_->ready.wait(lock, [&] { return !state_->events.empty() || state_->senders == 0; });
  if (state_->events.empty()) return std::nullopt;
  detail::QueuedEvent queued = std::move(state_->events.front());
  state_->events.pop_front();
  state_->bytes -= queued.bytes;
  // Report a later filling again once the worker has caught up.
  if (state_->bytes < kQueueByteLimit / 2 && state_->events.size() < kQueueEventLimit / 2)
    state_->full_reported = false;
  lock.unlock();
  // Wakes all waiting senders, since each needs a different amount of room and one large event may
  // free enough for several.
  state_->space.notify_all();
  return std::move(queued.event);
}

// True means there is something to look at: an event, a nudge or a closed queue. False means the
// time ran out.
bool QueueReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->events.empty() || state_->senders == 0 || state_->nudged; });
}

void QueueReceiver::nudge() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->nudged = true;
  }
  state_->ready.notify_all();
}

// Reads and clears the flag in one step, so several nudges before this call count as one.
bool QueueReceiver::take_nudge() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->nudged, false);
}

std::size_t QueueReceiver::depth() const {
  std::lock_guard lock(state_->mutex);
  return state_->events.size();
}

std::size_t QueueReceiver::bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::pair<std::shared_ptr<QueueSink>, QueueReceiver> make_worker_queue(std::string thread_id) {
  auto state = std::make_shared<detail::WorkerQueueState>();
  state->thread_id = std::move(thread_id);
  // The sink registers as a sender before the receiver exists, so a new queue doesn't look closed.
  auto sink = std::make_shared<QueueSink>(state);
  return {std::move(sink), QueueReceiver(std::move(state))};
}

}  // namespace zephalt::threads
