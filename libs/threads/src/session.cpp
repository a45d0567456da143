// Agent sessions of a thread: the start, the worker that applies the session's events, sending
// the user's messages, and the end of a session.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/thread_spawn.hpp"
#include "worker_steps.hpp"
#include "writing.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/threads/agent_text.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/rows.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/validate.hpp"
#include "zephalt/threads/worker_queue.hpp"

namespace zephalt::threads {

using core::Result;
using core::Status;
using core::events::EventBatch;
using core::events::EventSource;
using detail::append_all;
using detail::write;

namespace {

constexpr std::string_view kSessionLogTarget = "zephalt_threads::session";

// What a worker thread owns.
struct WorkerContext {
  QueueReceiver receiver;
  std::weak_ptr<ThreadRuntime> runtime;
  std::shared_ptr<ThreadHandle> handle;
  std::uint64_t generation = 0;
  std::shared_ptr<QuitDeadline> closing;
  std::shared_ptr<WorkerProgress> progress;
};

// How long an idle worker waits for its queue before it looks again.
constexpr std::chrono::hours kIdleWait{1};

// The pauses between attempts to record what failed writes left, while no event comes.
constexpr std::chrono::milliseconds kFirstRecordPause{250};
constexpr std::chrono::milliseconds kLongestRecordPause{5000};

// Tells the worker's writes the lock it holds, which they give to waiting commands between attempts.
class HoldingHandle {
 public:
  HoldingHandle(detail::WriteRules& rules, HandleLock& held) noexcept : rules_(rules) { rules_.held = &held; }
  ~HoldingHandle() { rules_.held = nullptr; }
  HoldingHandle(const HoldingHandle&) = delete;
  HoldingHandle& operator=(const HoldingHandle&) = delete;

 private:
  detail::WriteRules& rules_;
};

// One attempt to record what failed writes left, when this worker's session or its end is the
// thread's latest; answers whether something is still left for this worker.
bool record_left_over(WorkerContext& context, ThreadRuntime& runtime, detail::WriteRules& rules) {
  ThreadHandle& handle = *context.handle;
  auto guard = handle.worker_lock();
  const HoldingHandle holding(rules, guard);
  auto& state = handle.state();
  const bool live = state.generation == context.generation && state.session;
  const bool ended = state.generation == context.generation + 1 && !state.session;
  if ((!live && !ended) || state.unsaved.empty() || state.unsaved.refused_for_good) return false;
  if (context.closing->begun()) return false;
  if (auto recorded = WorkerSteps::record_unsaved(runtime, handle, state); !recorded) {
    WorkerSteps::note_write_failure(runtime, handle, state, recorded.error(), "thread.unsaved_record_failed");
  }
  return !state.unsaved.empty() && !state.unsaved.refused_for_good;
}

void thread_worker_loop(WorkerContext& context) {
  // Busy writes are tried again here: the event waits at the head of the session's events.
  ThreadHandle& handle = *context.handle;
  detail::WriteRules rules{.handle = &handle, .closing = context.closing.get()};
  const detail::WriteRulesScope scope(rules);
  WorkerProgress& progress = *context.progress;
  struct Detach {
    WorkerProgress& progress;
    ~Detach() { progress.detach(); }
  } const detach{progress};
  // A start the database refused may have left something for this worker already.
  bool left_over = true;
  detail::Backoff pause(kFirstRecordPause, kLongestRecordPause);
  const auto retry_left_over = [&] {
    auto runtime = context.runtime.lock();
    if (!runtime) return false;
    left_over = record_left_over(context, *runtime, rules);
    pause.grow();
    return true;
  };
  bool closed = true;
  while (true) {
    if (!context.receiver.wait_for(left_over ? pause.current() : kIdleWait)) {
      if (left_over && !retry_left_over()) return;
      continue;
    }
    if (context.receiver.take_nudge()) {
      // A command kept a write the database refused for this worker: it is tried now, then after
      // pauses until it is recorded.
      pause.reset();
      if (!retry_left_over()) return;
      continue;
    }
    auto event = progress.take(context.receiver);
    if (!event) break;
    const bool exited = event->get_if<providers::event::Exited>() != nullptr;
    {
      auto runtime = context.runtime.lock();
      if (!runtime) return;
      auto guard = handle.worker_lock();
      const HoldingHandle holding(rules, guard);
      auto& state = handle.state();
      if (state.generation == context.generation && state.session) {
        WorkerSteps::apply_or_keep(*runtime, handle, state, *event);
        left_over = !state.unsaved.empty();
        if (!left_over) {
          pause.reset();
          // The database takes the worker's writes: a quit waiting for them gives it the time.
          context.closing->stored(detail::kQuitStoredRoom);
        }
      }
    }
    progress.applied();
    if (exited) {
      closed = false;
      break;
    }
  }
  progress.detach();
  if (closed) {
    // The session's queue closed without an exit.
    auto runtime = context.runtime.lock();
    if (!runtime) return;
    auto guard = handle.worker_lock();
    const HoldingHandle holding(rules, guard);
    auto& state = handle.state();
    if (state.generation == context.generation && state.session) {
      auto ended = runtime->end_session(handle, state, session_end::Exited{std::nullopt});
      if (!ended) {
        core::log::error(kSessionLogTarget, "thread.end_failed",
                         {{"thread_id", handle.thread_id()}, {"error", ended.error().full_text()}});
      }
    }
  }
  // What failed writes left is recorded once the database takes writes again, unless a newer
  // session of the thread does it.
  {
    auto runtime = context.runtime.lock();
    if (!runtime) return;
    left_over = record_left_over(context, *runtime, rules);
  }
  while (left_over) {
    std::this_thread::sleep_for(pause.current());
    if (!retry_left_over()) return;
  }
}

// Takes the session out of the handle so that the worker drops everything it still emits.
std::shared_ptr<providers::ProviderSession> detach_session(ThreadHandleState& state) {
  auto session = std::exchange(state.session, nullptr);
  ++state.generation;
  state.open_tool_calls.clear();
  state.status_after_approvals.reset();
  return session;
}

}  // namespace

void WorkerProgress::attach(QueueReceiver* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
}

void WorkerProgress::detach() {
  {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    ended_ = true;
  }
  changed_.notify_all();
}

std::optional<providers::ThreadEvent> WorkerProgress::take(QueueReceiver& receiver) {
  std::lock_guard lock(mutex_);
  auto event = receiver.receive();
  if (event) ++taken_;
  return event;
}

void WorkerProgress::nudge() {
  std::lock_guard lock(mutex_);
  if (receiver_ != nullptr) receiver_->nudge();
}

void WorkerProgress::applied() {
  {
    std::lock_guard lock(mutex_);
    ++applied_;
  }
  changed_.notify_all();
}

std::uint64_t WorkerProgress::held_now() {
  std::lock_guard lock(mutex_);
  // Taking happens under this lock: the events taken and those the queue holds are counted at once.
  return taken_ + (receiver_ != nullptr ? receiver_->depth() : 0);
}

bool WorkerProgress::wait_applied(std::uint64_t target, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return ended_ || applied_ >= target; });
}

void QuitDeadline::begin(Clock::duration first, Clock::duration longest) noexcept {
  const Clock::time_point now = Clock::now();
  Clock::rep expected = 0;
  if (deadline_.load(std::memory_order_acquire) != 0) return;
  longest_.store((now + longest).time_since_epoch().count(), std::memory_order_release);
  (void)deadline_.compare_exchange_strong(expected, (now + first).time_since_epoch().count(),
                                          std::memory_order_acq_rel);
}

std::optional<QuitDeadline::Clock::time_point> QuitDeadline::deadline() const noexcept {
  const Clock::rep ticks = deadline_.load(std::memory_order_acquire);
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void QuitDeadline::stored(Clock::duration room) noexcept {
  Clock::rep current = deadline_.load(std::memory_order_acquire);
  if (current == 0) return;
  const Clock::time_point now = Clock::now();
  const Clock::rep longest = longest_.load(std::memory_order_acquire);
  const Clock::rep wanted = std::min((now + room).time_since_epoch().count(), longest);
  // A deadline that passed stays passed: the writes it cut are already counted as lost.
  while (current < wanted && now.time_since_epoch().count() < current &&
         !deadline_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
  }
}

core::ZepError thread_archived_error() {
  return core::ZepError(core::ErrorKind::Validation, "thread_archived", "This thread is archived.");
}

core::ZepError thread_already_running_error() {
  return core::ZepError(core::ErrorKind::Validation, "thread_already_running", "This thread is already running.");
}

WorkerNames worker_thread_names(std::string_view thread_id) {
  const std::string_view prefix = thread_id.substr(0, 8);
  return {"zephalt-thread-" + std::string(prefix), "zt-" + std::string(prefix)};
}

void ThreadRuntime::set_worker_spawner(WorkerSpawner spawner) { spawner_ = std::move(spawner); }

Status ThreadRuntime::start(const ThreadRecord& record, const ProviderEntry& entry,
                            std::optional<std::string> resume_session_id, std::optional<std::string> first_message,
                            std::optional<std::string> notice) {
  std::shared_ptr<ThreadHandle> handle = handle_for(record);
  auto guard = handle->lock();
  return start_locked(*handle, handle->state(), record, entry, std::move(resume_session_id), std::move(first_message),
                      std::move(notice));
}

Status ThreadRuntime::start_locked(ThreadHandle& handle_ref, ThreadHandleState& state, const ThreadRecord& record,
                                   const ProviderEntry& entry, std::optional<std::string> resume_session_id,
                                   std::optional<std::string> first_message, std::optional<std::string> notice) {
  ThreadHandle* handle = &handle_ref;
  if (state.session) return core::fail(thread_already_running_error());
  // Archiving takes the same handle lock, so a thread archived meanwhile is seen here and never
  // gets a live agent.
  const ThreadRecord current = ZEP_TRY(load_record(record.id));
  if (current.archived_at) return core::fail(thread_archived_error());

  // The end of the last session, kept while the database refused it, goes first: its open tool
  // calls, its approvals and the permission gate are settled before a new session starts.
  ZEP_TRY(record_kept_end(handle_ref, state));

  const std::uint64_t generation = ++state.generation;
  state.pending_approvals.clear();
  state.status_after_approvals.reset();
  state.message_buffers.clear();
  state.open_tool_calls.clear();
  state.flushed_message_ids.clear();
  state.cwd = record.cwd;
  // The new session writes its own status; output an earlier one lost is still to be shown.
  state.unsaved.status.reset();

  auto [sink, receiver] = make_worker_queue(record.id);
  providers::StartSessionRequest request{record.id,
                                         record.workspace_id,
                                         record.cwd,
                                         record.model,
                                         std::move(resume_session_id),
                                         entry.secret_reference,
                                         record.permission_mode};
  const std::string display_name = entry.provider->display_name();
  state.provider_name = display_name;
  auto started = entry.provider->start_session(std::move(request), std::move(sink));
  if (!started) {
    core::log::warn(kSessionLogTarget, "thread.session_start_failed",
                    {{"thread_id", record.id}, {"error", started.error().display()}});
    const auto [code, message] = started.error().code_and_message(display_name);
    const std::string now = core::now_timestamp();
    return write(*core_, [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      ZEP_TRY(store_thread_error(conn, record.id, code, message));
      const ThreadStatus previous =
          ZEP_TRY(set_thread_status(conn, record.id, ThreadStatus::Failed, std::nullopt, now));
      ZEP_TRY(append_all(batch, status_change_events(handle->correlation(), EventSource::Core, previous,
                                                     ThreadStatus::Failed, std::nullopt)));
      ZEP_TRY(batch.append(thread_new_event(handle->correlation(), EventSource::Core,
                                            core::events::ThreadFailed{record.id, code, message})));
      return {};
    });
  }
  state.session = std::move(*started);
  handle->set_live_session(state.session);

  const WorkerNames names = worker_thread_names(record.id);
  state.progress = std::make_shared<WorkerProgress>();
  auto context = std::make_shared<WorkerContext>(
      WorkerContext{std::move(receiver), self_, handle->shared_from_this(), generation, closing_, state.progress});
  // The queue counts from here, not from when the worker's thread first runs: a quit that comes
  // before then waits for what the agent has already said.
  state.progress->attach(&context->receiver);
  auto body = [context] { thread_worker_loop(*context); };
  const Status spawned = spawner_ ? spawner_(names.logical, names.system, body)
                                  : platform::spawn_detached(names.logical, names.system, body);
  if (!spawned) {
    state.progress->detach();
    handle->set_live_session(nullptr);
    (void)std::exchange(state.session, nullptr)->stop();
    return core::fail(core::ZepError(core::ErrorKind::Internal, "thread_worker_failed",
                                     "Zephalt couldn't start a worker for this thread.")
                          .with_source(std::make_shared<core::ZepError>(spawned.error())));
  }

  // From here on the agent runs and the start answers with the thread: a write the database
  // refuses is kept for the worker (the thread shows that output was lost), and after one refusal
  // no other is tried, so the answer comes within one write's bound.
  detail::RefusedWrites writes([&](const core::ZepError& error) { return keep_unsaved(*handle, state, error); });
  ZEP_TRY(writes([&] {
    return write(*core_, [&](EventBatch& batch) -> Status {
      ZEP_TRY(store_thread_error(batch.connection(), record.id, std::nullopt, std::nullopt));
      ZEP_TRY(batch.append(
          thread_new_event(handle->correlation(), EventSource::Core, core::events::ThreadStarted{record.id})));
      return {};
    });
  }));
  if (notice) {
    ZEP_TRY(writes([&] {
      return insert_message(handle->correlation(), MessageRole::System, *notice, std::nullopt, EventSource::Core);
    }));
  }
  if (first_message) return deliver(*handle, state, *first_message, writes);
  ZEP_TRY(writes([&] { return set_status(handle->correlation(), ThreadStatus::Idle, std::nullopt); }));
  if (writes.refused()) state.unsaved.status = StatusChange{ThreadStatus::Idle, std::nullopt};
  return {};
}

Status ThreadRuntime::record_kept_end(ThreadHandle& handle, ThreadHandleState& state) {
  if (!state.unsaved.end || state.unsaved.refused_for_good) return {};
  return record_unsaved(handle, state);
}

Status ThreadRuntime::send(ThreadHandle& handle, ThreadHandleState& state, std::string_view text) {
  detail::RefusedWrites writes;
  return deliver(handle, state, text, writes);
}

Status ThreadRuntime::deliver(ThreadHandle& handle, ThreadHandleState& state, std::string_view text,
                              detail::RefusedWrites& writes) {
  if (!state.session) return core::fail(thread_not_running_error());
  ZEP_TRY(writes(
      [&] { return insert_message(handle.correlation(), MessageRole::User, text, std::nullopt, EventSource::Core); }));
  auto sent = state.session->send(std::string(text));
  if (sent) {
    if (!state.pending_approvals.empty()) return {};
    // A new turn: the status a lost event of the last one would have set is past.
    ZEP_TRY(writes([&] { return set_status(handle.correlation(), ThreadStatus::Active, std::nullopt); }));
    if (writes.refused()) {
      state.unsaved.status = StatusChange{ThreadStatus::Active, std::nullopt};
    } else {
      state.unsaved.status.reset();
    }
    interrupt_status_past(handle);
    return {};
  }
  core::log::warn(kSessionLogTarget, "thread.send_failed",
                  {{"thread_id", handle.thread_id()}, {"error", sent.error().display()}});
  const ThreadRecord record = ZEP_TRY(load_record(handle.thread_id()));
  auto [code, message] = sent.error().code_and_message(record.provider_name);
  return end_session(handle, state, session_end::Failed{std::move(code), std::move(message)});
}

void ThreadRuntime::release_pending_approvals(ThreadHandleState& state) {
  auto pending = std::exchange(state.pending_approvals, {});
  if (pending.empty()) return;
  for (const auto& [request_id, entry] : pending) approvals_.withdraw(request_id);
  if (!state.session) return;
  for (const auto& [request_id, entry] : pending) {
    (void)state.session->respond_approval(entry.provider_request_id, core::ApprovalDecision::Deny);
  }
}

Status ThreadRuntime::end_session(ThreadHandle& handle, ThreadHandleState& state, SessionEnd reason,
                                  bool agent_ended_by_caller) {
  const bool had_pending = !state.pending_approvals.empty();
  const auto* exited = std::get_if<session_end::Exited>(&reason);
  if (exited) {
    for (const auto& [request_id, entry] : state.pending_approvals) approvals_.withdraw(request_id);
    state.pending_approvals.clear();
  } else {
    release_pending_approvals(state);
  }

  // Released when this function returns, whatever happens below.
  const std::shared_ptr<providers::ProviderSession> session = detach_session(state);
  // The session's end tells the thread's status from here, or a stop's while it waits.
  interrupt_status_past(handle);
  handle.set_live_session(nullptr);
  if (session && !exited && !agent_ended_by_caller) {
    if (auto stopped = session->stop(); !stopped) {
      core::log::warn(kSessionLogTarget, "thread.terminate_failed",
                      {{"thread_id", handle.thread_id()}, {"error", stopped.error().display()}});
    }
  }
  // Once the database refused a write, the rest of the end is kept without trying: the caller
  // (a stop, quitting) answers within one write's bound. The text of unfinished messages is kept
  // with it, and stored first.
  detail::RefusedWrites writes([&](const core::ZepError& error) { return keep_unsaved(handle, state, error); });
  if (ZEP_TRY(store_or_keep_message_buffers(handle, state))) writes.refuse();

  // The status a lost event would have set decides the end's outcome as the stored one would.
  // What fails here was lost already: nothing more is kept.
  detail::RefusedWrites unsaved_writes([&](const core::ZepError& error) {
    note_write_failure(handle, state, error, "thread.unsaved_record_failed");
    return detail::classify_write_failure(error) != detail::WriteFailure::NotAWrite;
  });
  if (!writes.refused() && !state.unsaved.refused_for_good && (state.unsaved.status || state.unsaved.error_message)) {
    (void)unsaved_writes([&] { return record_unsaved(handle, state); });
  }
  const bool refused = writes.refused() || unsaved_writes.refused();
  const auto keep_end = [&] {
    // Recorded by the worker once the database takes writes again.
    if (const auto* stopped = std::get_if<session_end::Stopped>(&reason)) {
      handle.set_unsaved_stop(StatusChange{ThreadStatus::Interrupted, stopped->reason});
      unsaved_generation_.fetch_add(1, std::memory_order_release);
    }
    state.unsaved.end = std::move(reason);
    state.unsaved.end_had_pending = had_pending;
  };
  if (refused || state.unsaved.refused_for_good) {
    keep_end();
    return {};
  }
  auto outcome = record_session_end(handle, reason, had_pending);
  if (!outcome) {
    const detail::WriteFailure failure = detail::classify_write_failure(outcome.error());
    if (failure == detail::WriteFailure::NotAWrite) return core::fail(std::move(outcome).error());
    if (failure == detail::WriteFailure::ReadOnly || failure == detail::WriteFailure::Database) {
      state.unsaved.refused_for_good = true;
    }
    keep_end();
    return {};
  }
  state.unsaved.status.reset();
  // An interrupt that ended the agent showed the thread interrupted until now.
  if (handle.unsaved_stop()) {
    handle.set_unsaved_stop(std::nullopt);
    unsaved_generation_.fetch_add(1, std::memory_order_release);
  }

  const std::string& id = handle.thread_id();
  permissions_->thread_stopped(id);
  core::log::info(kSessionLogTarget, "thread.session_ended",
                  {{"thread_id", id}, {"status", status_variant_name(*outcome)}});
  return {};
}

Result<ThreadStatus> ThreadRuntime::record_session_end(ThreadHandle& handle, const SessionEnd& reason,
                                                       bool had_pending) {
  const auto* exited = std::get_if<session_end::Exited>(&reason);
  const std::string now = core::now_timestamp();
  const std::string& id = handle.thread_id();
  const auto& correlation = handle.correlation();
  return write(*core_, [&](EventBatch& batch) -> Result<ThreadStatus> {
    auto& conn = batch.connection();
    ZEP_TRY(cancel_open_tool_calls(conn, id, now));
    ZEP_TRY(set_pending_approvals(conn, id, 0));
    const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, id));

    ThreadStatus status = ThreadStatus::Failed;
    std::optional<std::string> activity;
    std::optional<std::pair<std::string, std::string>> error;
    if (exited) {
      const bool settled = previous == ThreadStatus::Idle || previous == ThreadStatus::WaitingForUser ||
                           previous == ThreadStatus::Paused;
      if (exited->exit_code == 0 && !had_pending && settled) {
        status = ThreadStatus::Completed;
      } else {
        error.emplace("provider_exited", provider_exited_message(exited->exit_code));
      }
    } else if (const auto* failed = std::get_if<session_end::Failed>(&reason)) {
      error.emplace(failed->code, failed->message);
      if (failed->code == providers::event::kSessionNotFoundCode) {
        ZEP_TRY(conn.execute(
            "UPDATE threads SET provider_session_id = NULL, provider_cost_total_micros = NULL WHERE id = ?1", {id}));
      }
    } else {
      status = ThreadStatus::Interrupted;
      activity = std::get<session_end::Stopped>(reason).reason;
    }

    ZEP_TRY(set_thread_status(conn, id, status, activity, now));
    ZEP_TRY(append_all(batch, status_change_events(correlation, EventSource::Core, previous, status, activity)));
    if (error) {
      ZEP_TRY(store_thread_error_keeping_lost_output(conn, id, error->first, error->second));
      ZEP_TRY(batch.append(thread_new_event(correlation, EventSource::Core,
                                            core::events::ThreadFailed{id, error->first, error->second})));
    }
    if (status == ThreadStatus::Completed) {
      ZEP_TRY(batch.append(thread_new_event(correlation, EventSource::Core, core::events::ThreadCompleted{id})));
    }
    return status;
  });
}

}  // namespace zephalt::threads
