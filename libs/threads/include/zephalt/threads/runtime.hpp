#pragma once
// The thread runtime: one conversation with a coding agent per thread. This header holds the
// runtime object with the lifecycle writes, the agent sessions and their workers, the per-thread
// handle, the text stream and the approvals step shared by the approvals thread and the session
// workers. What the window asks of threads is in commands.hpp.
//
// Lock order of every writer: the handle map lock only to find a handle (released at once); the
// thread's handle lock; the core connection lock, publishing while it is held after the commit.
// The approval index lock is taken alone, never with another.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/permissions/gate.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/session.hpp"
#include "zephalt/threads/approvals.hpp"
#include "zephalt/threads/provider_map.hpp"
#include "zephalt/threads/quiet_changes.hpp"
#include "zephalt/threads/records.hpp"
#include "zephalt/threads/worker_queue.hpp"
#include "zephalt/threads/workspace_directory.hpp"

namespace zephalt::core::events {
class EventBatch;
}  // namespace zephalt::core::events

namespace zephalt::threads {

namespace detail {
class RefusedWrites;
}  // namespace detail

struct PendingApproval {
  std::string provider_request_id;  // the agent's id of the request
  std::string summary;              // the action's clipped summary
};

// A tool call the agent requested in the live session and has not finished.
struct OpenToolCall {
  std::string tool_call_id;  // the tool_calls row
  std::string summary;       // clipped
  bool started = false;
  std::uint64_t opened = 0;  // the order of requests, to find the oldest
};

// Assistant text received as deltas and not yet stored.
struct MessageBuffer {
  std::string text;
  std::uint64_t opened = 0;
  bool cut = false;  // a delta was dropped at the size limit: the text ends early
};

// At most this many message buffers and open tool calls per session; beyond, the oldest goes.
inline constexpr std::size_t kMaxMessageBuffers = 64;
inline constexpr std::size_t kMaxOpenToolCalls = 4096;
// A message buffer and a stored message hold at most this many bytes of text.
inline constexpr std::size_t kMaxMessageBytes = 2'097'152;

// How a live session ended.
namespace session_end {
struct Exited {
  std::optional<std::int32_t> exit_code;  // none when the queue closed without an exit
};
struct Failed {
  std::string code;
  std::string message;
};
struct Stopped {
  std::string reason;  // becomes the thread's activity
};
}  // namespace session_end
using SessionEnd = std::variant<session_end::Exited, session_end::Failed, session_end::Stopped>;

// The code of the error a thread carries when some of its agent's output couldn't be stored.
inline constexpr std::string_view kEventsNotSavedCode = "events_not_saved";

// The status an event sets when it is applied, kept when its write failed.
struct StatusChange {
  ThreadStatus status = ThreadStatus::Active;
  std::optional<std::string> detail;
};

// What writes that failed for good left to record once the database takes writes again.
struct UnsavedWrites {
  // The database refuses writes for good (moved away, damaged): nothing is tried again and the
  // failure is logged once.
  bool refused_for_good = false;
  // The error the thread is to carry ("events_not_saved"); none when no output was lost.
  std::optional<std::string> error_message;
  // The status the last lost event would have set, until a later write sets one.
  std::optional<StatusChange> status;
  // A session end whose final write failed, with whether approvals were pending at the end.
  std::optional<SessionEnd> end;
  bool end_had_pending = false;
  // Text of unfinished messages that a stop or an interrupt could not store, kept in order to be
  // stored first once the database takes writes: (the agent's message id, the text).
  std::vector<std::pair<std::string, std::string>> messages;

  [[nodiscard]] bool empty() const noexcept { return !error_message && !status && !end && messages.empty(); }
};

// A quit's deadline for the threads' writes, shared by the runtime, its workers and their writes.
// It begins a fixed time from the quit's start; while the database takes the workers' writes it
// moves on with them, up to a longest time from the start, so what the agents said before the quit
// is stored when the database works, and a database that takes nothing still ends the quit early.
class QuitDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts the quit (once): the deadline is `first` from now and may move up to `longest` from now.
  void begin(Clock::duration first, Clock::duration longest) noexcept;
  [[nodiscard]] bool begun() const noexcept { return deadline_.load(std::memory_order_acquire) != 0; }
  // None before the quit.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const noexcept;
  // A worker stored an event during the quit: the deadline is at least `room` from now, never past
  // its longest.
  void stored(Clock::duration room) noexcept;

 private:
  std::atomic<Clock::rep> deadline_{0};  // ticks since the clock's epoch; 0 until the quit
  std::atomic<Clock::rep> longest_{0};
};

// What a session's worker took from its queue and has applied, so that a quit can wait until the
// worker applied what the queue held when the quit began. Shared by the worker and the handle.
class WorkerProgress {
 public:
  // The worker's queue, from the session's start (before the worker's thread runs) to the worker's
  // end (the worker alone takes from it).
  void attach(QueueReceiver* receiver);
  void detach();
  // Takes the next event; only once the queue says a take would not block (an event, or closed).
  [[nodiscard]] std::optional<providers::ThreadEvent> take(QueueReceiver& receiver);
  // The worker is done with the event it took last (applied, kept or dropped).
  void applied();
  // Has the worker try now to record what a command kept for it (no-op once it ended).
  void nudge();
  // The count of events the worker is done with once it applied every event its queue holds now.
  [[nodiscard]] std::uint64_t held_now();
  // Waits until the worker is done with that many events, or ended; false when the deadline came
  // first.
  [[nodiscard]] bool wait_applied(std::uint64_t target, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  QueueReceiver* receiver_ = nullptr;
  bool ended_ = false;
  std::uint64_t taken_ = 0;
  std::uint64_t applied_ = 0;
};

// What a thread's handle guards.
struct ThreadHandleState {
  std::string cwd;                                           // the working folder of the current session
  std::map<std::string, OpenToolCall> open_tool_calls;       // by the agent's tool call id
  std::uint64_t generation = 0;                              // +1 at every start and every session end
  std::shared_ptr<providers::ProviderSession> session;       // the live session; none when none runs
  std::map<std::string, PendingApproval> pending_approvals;  // by approval request id
  std::map<std::string, MessageBuffer> message_buffers;      // by the agent's message id
  std::optional<ThreadStatus> status_after_approvals;
  // Messages stored early because their turn was interrupted: their late deltas and completions
  // are dropped, so a cut message is never stored twice or split. Oldest first, bounded.
  std::vector<std::string> flushed_message_ids;
  std::uint64_t next_order = 0;
  std::string provider_name;  // the agent's display name, for the thread's texts
  UnsavedWrites unsaved;
  std::shared_ptr<WorkerProgress> progress;  // the current session's worker
  // What the database answered a write of the worker's that waits to try again (another program's
  // hold): the cause of what that write carries being lost if a quit cuts it short.
  std::optional<core::ZepError> write_waiting_on;
};

// The lock of a thread's handle, counted for the thread that holds it, whose sends to a full worker
// queue then never wait.
class HandleLock {
 public:
  explicit HandleLock(std::mutex& mutex) : lock_(mutex) { detail::count_handle_lock(1); }
  ~HandleLock() {
    if (lock_.owns_lock()) detail::count_handle_lock(-1);
  }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;
  // Lets the lock go for a while and takes it again (a worker giving way to commands).
  void unlock() {
    lock_.unlock();
    detail::count_handle_lock(-1);
  }
  void relock() {
    lock_.lock();
    detail::count_handle_lock(1);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A thread that has had a session in this process. Its lock serialises everything that changes
// the thread's live state.
class ThreadHandle : public std::enable_shared_from_this<ThreadHandle> {
 public:
  ThreadHandle(std::string thread_id, std::string workspace_id, std::string provider_id);
  [[nodiscard]] const std::string& thread_id() const noexcept { return thread_id_; }
  [[nodiscard]] const std::string& workspace_id() const noexcept { return workspace_id_; }
  [[nodiscard]] const std::string& provider_id() const noexcept { return provider_id_; }
  [[nodiscard]] const core::events::EventCorrelation& correlation() const noexcept { return correlation_; }
  // The lock for commands, the approvals thread and the views: a worker trying a busy write again
  // lets them go first between its attempts and keeps its event, so what the user asks never waits
  // behind another program's hold on the database.
  [[nodiscard]] HandleLock lock();
  // The same lock, with `first` run once this caller counts as waiting for it: what `first` sets
  // off (a stop of the agent) can't let the worker take the lock for a step of its own before it.
  [[nodiscard]] HandleLock lock_after(const std::function<void()>& first);
  // The worker's own lock, which counts as no one waiting and lets the callers of lock() that
  // wait go first (the worker would otherwise take it again and again between its events).
  [[nodiscard]] HandleLock worker_lock();
  // The pause of a worker before it tries a busy write again (the worker holds the lock): false,
  // at once or mid-pause, when someone waits for the lock.
  [[nodiscard]] bool pause_unless_wanted(std::chrono::milliseconds pause);
  // The worker (holding the lock as `held`) lets every caller of lock() that waits take the lock
  // first, then takes it back.
  void give_way(HandleLock& held);
  // Only with the lock held.
  [[nodiscard]] ThreadHandleState& state() noexcept { return state_; }
  // The error of output that couldn't be stored and isn't recorded yet, which the thread's views
  // show meanwhile. Readable without the handle lock, which a worker may hold for a long write.
  [[nodiscard]] std::optional<std::string> unsaved_error() const;
  void set_unsaved_error(std::optional<std::string> message);
  // The status a stop that ended the session sets, while its end waits for the database: the
  // thread's views show the thread stopped meanwhile. Readable without the handle lock.
  [[nodiscard]] std::optional<StatusChange> unsaved_stop() const;
  void set_unsaved_stop(std::optional<StatusChange> change);
  // The same, set only while `session` is still the live one (an interrupt that ended the agent,
  // whose session the worker ends once it reaches the agent's last events); false when it isn't.
  bool set_unsaved_stop_while_live(const providers::ProviderSession& session, StatusChange change);
  // The status an interrupt the agent confirmed set, while its write waits for the database: the
  // thread's views show it meanwhile, until that write is made or a later status replaces it.
  // Readable without the handle lock. take_interrupt_status clears it: whether it was set.
  [[nodiscard]] std::optional<StatusChange> interrupt_status() const;
  void set_interrupt_status(StatusChange change);
  bool take_interrupt_status();
  // The live session, readable without the handle lock, which a worker may hold while it waits for
  // the database: a stop or an interrupt reaches the agent through it before anything else. Set
  // and cleared with ThreadHandleState::session, under the handle lock.
  [[nodiscard]] std::shared_ptr<providers::ProviderSession> live_session() const;
  void set_live_session(std::shared_ptr<providers::ProviderSession> session);

 private:
  std::string thread_id_;
  std::string workspace_id_;
  std::string provider_id_;
  core::events::EventCorrelation correlation_;
  std::mutex mutex_;
  ThreadHandleState state_;
  std::mutex wanted_mutex_;
  std::condition_variable wanted_changed_;
  int wanted_ = 0;  // callers of lock() waiting for it
  // Guards the four below.
  mutable std::mutex unsaved_mutex_;
  std::optional<std::string> unsaved_error_;
  std::optional<StatusChange> unsaved_stop_;
  std::optional<StatusChange> interrupt_status_;
  std::shared_ptr<providers::ProviderSession> live_session_;
};

// Receives the thread's assistant text as it streams ("message_delta" and "message_completed").
// Answering false removes the subscriber. Runs under the thread's handle lock: it must only
// serialise and enqueue.
using StreamSubscriber = std::function<bool(const providers::ThreadEvent&)>;

// Starts a named background thread; the default is the platform's. Replaceable for tests.
using WorkerSpawner =
    std::function<core::Status(std::string_view name, std::string_view short_name, std::function<void()> body)>;

// The worker thread's names: the logical one ("zephalt-thread-" and the first 8 characters of the
// thread id) and the system's, within its 15-byte limit ("zt-" and the same 8 characters).
struct WorkerNames {
  std::string logical;
  std::string system;
};
[[nodiscard]] WorkerNames worker_thread_names(std::string_view thread_id);

// The runtime's public face serves its own workers and approvals thread, the permission engine
// and the core (through the two interfaces it implements). The operations the window asks for live
// in commands.hpp; they reach the lifecycle and session steps below the public face through
// RuntimeSteps, an access class private to this library and its tests.
class ThreadRuntime final : public core::ThreadRuntime, public permissions::ThreadAccess {
  struct Private {};

 public:
  [[nodiscard]] static std::shared_ptr<ThreadRuntime> make(std::shared_ptr<core::CoreRuntime> core,
                                                           std::shared_ptr<ProviderMap> providers,
                                                           std::shared_ptr<WorkspaceDirectory> workspaces,
                                                           std::shared_ptr<permissions::PermissionGate> permissions);
  ThreadRuntime(Private, std::shared_ptr<core::CoreRuntime> core, std::shared_ptr<ProviderMap> providers,
                std::shared_ptr<WorkspaceDirectory> workspaces,
                std::shared_ptr<permissions::PermissionGate> permissions);
  ~ThreadRuntime() override;
  ThreadRuntime(const ThreadRuntime&) = delete;
  ThreadRuntime& operator=(const ThreadRuntime&) = delete;

  [[nodiscard]] core::CoreRuntime& core() const noexcept { return *core_; }
  [[nodiscard]] ProviderMap& providers() const noexcept { return *providers_; }
  [[nodiscard]] permissions::PermissionGate& permissions() const noexcept { return *permissions_; }
  [[nodiscard]] ApprovalIndex& approvals() noexcept { return approvals_; }
  [[nodiscard]] WorkspaceDirectory& workspaces() const noexcept { return *workspaces_; }

  // ---- records ----
  // Takes the connection lock for the read.
  [[nodiscard]] core::Result<ThreadRecord> load_record(std::string_view thread_id);
  // The thread's status as last recorded in this run, told by its "thread.status_changed" events;
  // none when this run recorded no change of it. Takes no connection lock.
  [[nodiscard]] std::optional<ThreadStatus> recorded_status(std::string_view thread_id) const;

  // ---- handles ----
  [[nodiscard]] std::shared_ptr<ThreadHandle> find_handle(std::string_view thread_id) const;
  // The handles whose session is live.
  [[nodiscard]] std::vector<std::shared_ptr<ThreadHandle>> live_threads() const;
  // Every thread's handle, live or not, without waiting for any of their locks.
  [[nodiscard]] std::vector<std::shared_ptr<ThreadHandle>> handles() const;

  // ---- agent sessions ----
  // Without a live session: an open thread becomes interrupted with the reason; a final one
  // answers "thread_not_running". The agent is told to end first, from the live session the handle
  // holds in memory, before the handle lock or the database is waited for, and ends on a thread of
  // its own while the end is recorded; an end the database can't take is recorded by the worker
  // later, and the stop succeeds: the thread has stopped.
  [[nodiscard]] core::Status stop(std::string_view thread_id, std::string_view reason) override;
  // Quitting: from here every write of the threads waits for the database no later than the quit's
  // deadline (kQuitWriteBound from now, moved on while the workers store what they hold, up to
  // kQuitDrainBound), and workers record nothing more once their session ends.
  void begin_closing();
  // A quit's stop of a live thread (one without a session is left as it is): waits (until the
  // quit's deadline) for the thread's worker to apply what its queue held, so that what the agent
  // said before the quit is stored, then stops the thread, its writes bound by the quit's deadline.
  // Output lost with no record of the loss (the database took none of it before the deadline) is
  // noted in a file beside the database, which the next start records.
  [[nodiscard]] core::Status stop_on_quit(std::string_view thread_id, std::string_view reason);
  // Whether begin_closing was called.
  [[nodiscard]] bool closing() const noexcept { return closing_->begun(); }
  // Every way a live session stops ends here (the caller holds the handle lock and a session is
  // live): withdraws what it left open, ends the agent (unless the caller does, outside the lock)
  // and records the thread's final status. Buffered text or a final write that the database can't
  // take is kept for the worker to record once it can: the session has ended all the same, and
  // the end answers success. After one write the database refused, no other is tried.
  [[nodiscard]] core::Status end_session(ThreadHandle& handle, ThreadHandleState& state, SessionEnd reason,
                                         bool agent_ended_by_caller = false);
  // The answer to one of the thread's approval requests (the caller holds the handle's lock):
  // answers the live session, lowers the pending count and restores the status after the last one.
  [[nodiscard]] core::Status handle_approval_resolved(ThreadHandle& handle, ThreadHandleState& state,
                                                      const std::string& request_id, ApprovalResolution resolution);
  // Applies one event of the live session (the caller holds the handle lock).
  [[nodiscard]] core::Status apply_thread_event(ThreadHandle& handle, ThreadHandleState& state,
                                                const providers::ThreadEvent& event);
  // Stores every buffered text as an assistant message (in byte order of message id) and streams
  // its completion. With `remember`, the ids are kept so that the agent's later deltas and
  // completions of these messages are dropped (used when a turn is interrupted).
  [[nodiscard]] core::Status flush_message_buffers(ThreadHandle& handle, ThreadHandleState& state,
                                                   bool remember = false);
  // The same for a stop or an interrupt, which give way to a database another program holds: the
  // text kept earlier goes first, and what the database refuses is kept, in order, for the worker
  // to store once it takes writes (after one refusal nothing more is tried). Answers whether
  // something was kept.
  [[nodiscard]] core::Result<bool> store_or_keep_message_buffers(ThreadHandle& handle, ThreadHandleState& state,
                                                                 bool remember = false);

  // ---- writes that failed ----
  // Changes each time a thread starts or stops showing the error of output kept only in memory
  // (while the database can't record it), so a watcher can tell the window to read the threads
  // again. Needs no lock.
  [[nodiscard]] std::uint64_t unsaved_generation() const noexcept {
    return unsaved_generation_.load(std::memory_order_acquire);
  }
  // The threads whose activity an agent's status changed while the status stayed (an agent's
  // retries, each with its attempt): no event tells of those.
  [[nodiscard]] QuietChanges& quiet_changes() noexcept { return quiet_changes_; }

  // ---- the thread's text stream ----
  // Appends the subscriber to the thread's list without a replay (the caller may hold the
  // thread's handle lock); answers its id.
  [[nodiscard]] std::uint64_t add_stream_subscriber(const std::string& thread_id, StreamSubscriber subscriber);
  // Removes the subscriber with this id from every thread's list; an unknown id does nothing.
  void unsubscribe(std::uint64_t subscriber_id);
  // Calls the thread's subscribers in registration order; those answering false are removed.
  void notify_stream_subscribers(const std::string& thread_id, const providers::ThreadEvent& event);

  // Replaces how worker threads are started.
  void set_worker_spawner(WorkerSpawner spawner);

  // Every thread a previous run left open becomes interrupted; one thread's failure stops no other.
  // Output a previous run's quit noted as lost without a record becomes the thread's error.
  void recover_unfinished_threads();

  // ---- the core's view of threads ----
  [[nodiscard]] core::Result<std::vector<core::ThreadSummary>> list(std::optional<std::string_view> workspace_id,
                                                                    bool include_archived) override;

  // ---- the permission engine's view of threads ----
  [[nodiscard]] core::Result<std::optional<permissions::ThreadView>> thread(std::string_view thread_id) override;
  [[nodiscard]] core::Status set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                                      std::optional<std::string_view> profile_id) override;
  [[nodiscard]] core::Result<std::optional<std::string>> profile_id(std::string_view thread_id) override;

 private:
  friend class RuntimeSteps;
  friend class WorkerSteps;

  // ---- the worker's steps (see worker_steps.hpp) ----
  // One event of the live session (the caller holds the handle lock): records what earlier
  // failures left, applies the event, and keeps what a write that failed for good lost (the error
  // to show, the status the event would have set) for a later record.
  void apply_or_keep(ThreadHandle& handle, ThreadHandleState& state, const providers::ThreadEvent& event);
  // Keeps the failure of a write for the thread's record and its views; false when it was no
  // write failure. With `output_lost` false what the write held is kept to store later: the thread
  // shows no loss unless the database refuses writes for good.
  bool keep_unsaved(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error,
                    bool output_lost = true);
  // The kept text of unfinished messages, in one write; forgotten once stored, or lost (the thread
  // says so) when the database refuses writes for good.
  [[nodiscard]] core::Status store_kept_messages(ThreadHandle& handle, ThreadHandleState& state);
  // The kept text of unfinished messages will not be stored: the thread shows the loss.
  void lose_kept_messages(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error);
  // Records what failed writes left (the caller holds the handle lock): the kept text of unfinished
  // messages, the status a lost event would have set, the error "events_not_saved" with "thread.failed", then a session
  // end whose final write failed. Each part is forgotten once written.
  [[nodiscard]] core::Status record_unsaved(ThreadHandle& handle, ThreadHandleState& state);
  // The error "events_not_saved" with "thread.failed", in the caller's write.
  [[nodiscard]] static core::Status record_lost_output(core::events::EventBatch& batch,
                                                       const core::events::EventCorrelation& correlation,
                                                       std::string_view thread_id, std::string_view message);
  // At a quit: the kept text of unfinished messages that is still not stored is tried once more,
  // within the quit's deadline; what the database refuses is lost, and the thread says why.
  void store_kept_at_quit(ThreadHandle& handle);
  // At a quit: the loss the thread shows and its record lacks is noted for the next start.
  void note_unrecorded_loss(const ThreadHandle& handle);
  // At start: the losses a quit noted become the threads' errors; a note stays until recorded.
  void record_noted_losses();
  // Logs a write failure of the thread once per run of failures, and notes a database that refuses
  // writes for good (then nothing is tried again).
  void note_write_failure(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error,
                          std::string_view event);
  // Moves unsaved_generation: what a thread's views show changed without a record of it.
  void note_unsaved_change() noexcept { unsaved_generation_.fetch_add(1, std::memory_order_release); }
  // A confirmed interrupt's status, shown while its write waited, is written or replaced.
  void interrupt_status_past(ThreadHandle& handle) noexcept {
    if (handle.take_interrupt_status()) note_unsaved_change();
  }

  // ---- the steps of the thread commands ----
  // The record with the current workspace and provider names (the stored ones when those are gone).
  [[nodiscard]] core::Result<ThreadView> thread_view(std::string_view thread_id);
  // The views of one workspace's threads or of all, most recent activity first, at most
  // core::kThreadListLimit; archived ones only when asked. "invalid_workspace_id" first.
  [[nodiscard]] core::Result<std::vector<ThreadView>> list_views(std::optional<std::string_view> workspace_id,
                                                                 bool include_archived);
  // Inserts the thread in status starting and records "thread.created".
  [[nodiscard]] core::Status create(const NewThread& thread);
  // The workspace was resolved by the caller: stores its folder and name, status starting with
  // activity "Resuming".
  [[nodiscard]] core::Status resume(std::string_view thread_id, std::string_view cwd, std::string_view workspace_name,
                                    std::string_view now, const core::events::EventCorrelation& correlation);
  // Status with the detail as activity, and a "thread.status_changed" when it changed.
  [[nodiscard]] core::Status set_status(const core::events::EventCorrelation& correlation, ThreadStatus status,
                                        std::optional<std::string_view> detail);
  // The thread's handle, made when it has none.
  [[nodiscard]] std::shared_ptr<ThreadHandle> handle_for(const ThreadRecord& record);
  // Takes the thread's handle out of the map of handles (the caller may hold its lock).
  void forget_handle(std::string_view thread_id);
  // Starts an agent session for the thread and its worker, holding the handle lock throughout so
  // no event of the new session is applied before the start has finished. An agent that cannot
  // start is recorded on the thread as failed, and the start succeeds. The notice is stored as a
  // system message; the first message is sent as the user's.
  [[nodiscard]] core::Status start(const ThreadRecord& record, const ProviderEntry& entry,
                                   std::optional<std::string> resume_session_id,
                                   std::optional<std::string> first_message, std::optional<std::string> notice);
  // start, with the handle's lock already held by the caller.
  [[nodiscard]] core::Status start_locked(ThreadHandle& handle, ThreadHandleState& state, const ThreadRecord& record,
                                          const ProviderEntry& entry, std::optional<std::string> resume_session_id,
                                          std::optional<std::string> first_message, std::optional<std::string> notice);
  // Stores the text as the user's message and hands it to the live session (the caller holds the
  // handle lock). A session that refuses it ends as failed.
  [[nodiscard]] core::Status send(ThreadHandle& handle, ThreadHandleState& state, std::string_view text);
  // send, its writes made through `writes` (which may keep what the database refuses).
  [[nodiscard]] core::Status deliver(ThreadHandle& handle, ThreadHandleState& state, std::string_view text,
                                     detail::RefusedWrites& writes);
  // Records a session end kept while the database refused it (the caller holds the handle lock).
  [[nodiscard]] core::Status record_kept_end(ThreadHandle& handle, ThreadHandleState& state);
  // Takes out every pending approval, drops their routes and answers each "deny" to a live session.
  void release_pending_approvals(ThreadHandleState& state);
  // Replays the text received so far of each unfinished assistant message, then appends the
  // subscriber to the thread's list, both under the thread's handle lock, so no delta falls between
  // them; a subscriber that refuses the replay is not added. The thread need not be running.
  // Answers the subscriber's id: 1 for the first, never reused in the process.
  [[nodiscard]] std::uint64_t open_stream(const std::string& thread_id, const StreamSubscriber& subscriber);

  // The per-kind steps of apply_thread_event.
  class Applier;

  [[nodiscard]] ThreadView view_of(const ThreadRecord& record, std::optional<std::string> workspace_name);
  // In the caller's write: the message row, the thread's last activity and "agent.message".
  [[nodiscard]] static core::Status insert_message_in(core::events::EventBatch& batch,
                                                      const core::events::EventCorrelation& correlation,
                                                      MessageRole role, std::string_view content,
                                                      std::optional<std::string_view> provider_message_id,
                                                      core::events::EventSource source, const std::string& now);
  // One transaction: the message row, the thread's last activity and "agent.message".
  [[nodiscard]] core::Status insert_message(const core::events::EventCorrelation& correlation, MessageRole role,
                                            std::string_view content,
                                            std::optional<std::string_view> provider_message_id,
                                            core::events::EventSource source);
  // The final transaction of a session end: the outcome the reason and the stored status give.
  [[nodiscard]] core::Result<ThreadStatus> record_session_end(ThreadHandle& handle, const SessionEnd& reason,
                                                              bool had_pending);
  // A status the agent set (a paused thread keeps its status), with its change event.
  [[nodiscard]] core::Status apply_provider_status(const core::events::EventCorrelation& correlation,
                                                   ThreadStatus status, std::optional<std::string_view> detail);

  std::shared_ptr<core::CoreRuntime> core_;
  std::shared_ptr<ProviderMap> providers_;
  std::shared_ptr<WorkspaceDirectory> workspaces_;
  std::shared_ptr<permissions::PermissionGate> permissions_;
  std::weak_ptr<ThreadRuntime> self_;
  mutable std::mutex handles_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ThreadHandle>> handles_;
  ApprovalIndex approvals_;
  std::mutex stream_mutex_;
  std::uint64_t next_subscriber_ = 1;
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, StreamSubscriber>>> subscribers_;
  WorkerSpawner spawner_;
  std::atomic<std::uint64_t> unsaved_generation_{0};
  // The statuses the threads' status events told, by thread id; kept by a listener on the bus.
  struct RecordedStatuses {
    std::mutex mutex;
    std::unordered_map<std::string, ThreadStatus> by_thread;
  };
  std::shared_ptr<RecordedStatuses> recorded_statuses_ = std::make_shared<RecordedStatuses>();
  std::uint64_t status_listener_ = 0;
  QuietChanges quiet_changes_;
  // The quit's deadline; none until begin_closing.
  std::shared_ptr<QuitDeadline> closing_ = std::make_shared<QuitDeadline>();
};

// "thread_not_running" (Validation): "This thread isn't running. Resume it to continue."
[[nodiscard]] core::ZepError thread_not_running_error();

// The body of the approvals thread: applies each resolution to its thread until the queue closes
// or the runtime is gone.
void approvals_thread_loop(std::weak_ptr<ThreadRuntime> runtime, ApprovalReceiver receiver);

// "thread_already_running" (Validation): "This thread is already running."
[[nodiscard]] core::ZepError thread_already_running_error();

// "thread_archived" (Validation): "This thread is archived."
[[nodiscard]] core::ZepError thread_archived_error();

}  // namespace zephalt::threads
