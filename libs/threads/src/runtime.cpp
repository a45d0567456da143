/*
 * Runs the life of threads: it writes their rows and events to the database, ends their sessions
 * and repairs what an earlier run left behind. A thread's handle guards its session state with one
 * lock, while a few facts sit behind a second mutex so that views and stop can read them while a
 * worker holds the first. Stop signals the agent through those facts, then takes the lock and
 * records the end. A quit adds a deadline, waits for workers to store what they hold, and leaves a
 * note file for output it couldn't record; recovery at the next start turns those notes into
 * records. Views lay the facts still held in memory over the stored row.
 */
#include "zephalt/threads/runtime.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "writing.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/providers/process.hpp"
#include "zephalt/threads/rows.hpp"
#include "zephalt/threads/validate.hpp"

namespace zephalt::threads {

using core::Result;
using core::Status;
using core::events::EventBatch;
using core::events::EventSource;

namespace {

constexpr std::string_view kRuntimeLogTarget = "zephalt_threads::runtime";

// Beside the database: one file per thread whose output a quit lost without a record of it, named
// by the thread's id and holding the error to show.
constexpr std::string_view kLossNotes = "unsaved-output";
// Bytes read back from one note at most. Writing a note doesn't apply it, so a note of 1500 bytes
// is recorded with its first 1024.
constexpr std::size_t kLossNoteLimit = 1024;

using detail::append_all;
using detail::write;

// Picks the fields the permission gate takes and adds the whole view as JSON beside them.
permissions::ThreadView access_view(const ThreadView& view) {
  return permissions::ThreadView{view.id,           view.name,           view.provider_id,     view.provider_name,
                                 view.workspace_id, view.workspace_name, view.permission_mode, view.to_json()};
}

}  // namespace

// What stop returns when there is no session, no end waiting to be stored, and the row already
// holds a final status.
core::ZepError thread_not_running_error() {
  return core::ZepError(core::ErrorKind::Validation, "thread_not_running",
                        "This thread isn't running. Resume it to continue.");
}

// Read under unsaved_mutex_ and not the handle's own lock, so view_of can show the error while a
// worker holds the handle through a slow write.
std::optional<std::string> ThreadHandle::unsaved_error() const {
  std::lock_guard lock(unsaved_mutex_);
  return unsaved_error_;
}

void ThreadHandle::set_unsaved_error(std::optional<std::string> message) {
  std::lock_guard lock(unsaved_mutex_);
  unsaved_error_ = std::move(message);
}

std::optional<StatusChange> ThreadHandle::unsaved_stop() const {
  std::lock_guard lock(unsaved_mutex_);
  return unsaved_stop_;
}

void ThreadHandle::set_unsaved_stop(std::optional<StatusChange> change) {
  std::lock_guard lock(unsaved_mutex_);
  unsaved_stop_ = std::move(change);
}

// The comparison and the store share one hold of the mutex that set_live_session also takes, so
// the session can't be swapped between them. When another session, or none, is live the change is
// dropped and false tells the caller so.
bool ThreadHandle::set_unsaved_stop_while_live(const providers::ProviderSession& session, StatusChange change) {
  std::lock_guard lock(unsaved_mutex_);
  if (live_session_.get() != &session) return false;
  unsaved_stop_ = std::move(change);
  return true;
}

std::optional<StatusChange> ThreadHandle::interrupt_status() const {
  std::lock_guard lock(unsaved_mutex_);
  return interrupt_status_;
}

void ThreadHandle::set_interrupt_status(StatusChange change) {
  std::lock_guard lock(unsaved_mutex_);
  interrupt_status_ = std::move(change);
}

// Clears the status and tells whether there was one in a single step, so of two callers racing for
// the same status just one gets true.
bool ThreadHandle::take_interrupt_status() {
  std::lock_guard lock(unsaved_mutex_);
  return std::exchange(interrupt_status_, std::nullopt).has_value();
}

// The caller gets its own share of the session, which keeps it alive even if the handle lets go of
// it right after. stop relies on this while it ends the agent from another thread.
std::shared_ptr<providers::ProviderSession> ThreadHandle::live_session() const {
  std::lock_guard lock(unsaved_mutex_);
  return live_session_;
}

void ThreadHandle::set_live_session(std::shared_ptr<providers::ProviderSession> session) {
  std::lock_guard lock(unsaved_mutex_);
  live_session_ = std::move(session);
}

namespace {
// Counts a caller of ThreadHandle::lock from before it waits until it holds the lock.
class WaitingForLock {
 public:
  // Raising the count wakes a worker sitting in pause_unless_wanted. The notify comes after the
  // mutex is released, so the woken thread doesn't run straight into a held mutex.
  WaitingForLock(std::mutex& mutex, std::condition_variable& changed, int& count)
      : mutex_(mutex), changed_(changed), count_(count) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // When the count falls to zero this lets worker_lock and give_way go on. Without the notify a
  // worker could sleep there although nobody waits any more.
  ~WaitingForLock() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    changed_.notify_all();
  }
  WaitingForLock(const WaitingForLock&) = delete;
  WaitingForLock& operator=(const WaitingForLock&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  int& count_;
};
}  // namespace

// The returned lock is taken before the local counter is destroyed, so the count stays raised for
// the whole wait and falls once the lock is held. With two callers waiting it goes from 2 to 1 as
// the first gets in, and workers keep standing back.
HandleLock ThreadHandle::lock() {
  const WaitingForLock waiting(wanted_mutex_, wanted_changed_, wanted_);
  return HandleLock(mutex_);
}

// The call to first already counts as waiting, so a pausing worker starts to make room while it
// runs. If first throws, the counter's destructor still lowers the count.
HandleLock ThreadHandle::lock_after(const std::function<void()>& first) {
  const WaitingForLock waiting(wanted_mutex_, wanted_changed_, wanted_);
  first();
  return HandleLock(mutex_);
}

// Takes the lock for a worker, behind the callers of lock. wanted_mutex_ is let go before mutex_
// is waited for, because new callers need it to count themselves. One that arrives in between
// simply competes for mutex_, so the preference is not a guarantee.
HandleLock ThreadHandle::worker_lock() {
  {
    std::unique_lock lock(wanted_mutex_);
    wanted_changed_.wait(lock, [&] { return wanted_ == 0; });
  }
  return HandleLock(mutex_);
}

// True when the whole pause passed with nobody waiting; false as soon as a caller wants the
// handle, at once if one already does.
bool ThreadHandle::pause_unless_wanted(std::chrono::milliseconds pause) {
  std::unique_lock lock(wanted_mutex_);
  return !wanted_changed_.wait_for(lock, pause, [&] { return wanted_ > 0; });
}

// The caller must own the lock on entry and owns it again on return, but others may have changed
// the state meanwhile, so anything read from it before has to be read again. The unlock must come
// first: waiters lower the count only after getting the lock, and waiting for zero while holding
// it would never end.
void ThreadHandle::give_way(HandleLock& held) {
  held.unlock();
  {
    std::unique_lock lock(wanted_mutex_);
    wanted_changed_.wait(lock, [&] { return wanted_ == 0; });
  }
  held.relock();
}

ThreadHandle::ThreadHandle(std::string thread_id, std::string workspace_id, std::string provider_id)
    : thread_id_(std::move(thread_id)), workspace_id_(std::move(workspace_id)), provider_id_(std::move(provider_id)) {
  // Filled from the members, since the parameters have been moved from by now.
  correlation_.thread_id = thread_id_;
  correlation_.workspace_id = workspace_id_;
  correlation_.provider_id = provider_id_;
}

// self_ can be set only once a shared_ptr owns the object, which the constructor is too early for.
// make_shared needs a constructor it can reach, and the Private argument marks that one as meant
// for this function.
std::shared_ptr<ThreadRuntime> ThreadRuntime::make(std::shared_ptr<core::CoreRuntime> core,
                                                   std::shared_ptr<ProviderMap> providers,
                                                   std::shared_ptr<WorkspaceDirectory> workspaces,
                                                   std::shared_ptr<permissions::PermissionGate> permissions) {
  auto runtime = std::make_shared<ThreadRuntime>(Private{}, std::move(core), std::move(providers),
                                                 std::move(workspaces), std::move(permissions));
  runtime->self_ = runtime;
  return runtime;
}

ThreadRuntime::ThreadRuntime(Private, std::shared_ptr<core::CoreRuntime> core, std::shared_ptr<ProviderMap> providers,
                             std::shared_ptr<WorkspaceDirectory> workspaces,
                             std::shared_ptr<permissions::PermissionGate> permissions)
    : core_(std::move(core)),
      providers_(std::move(providers)),
      workspaces_(std::move(workspaces)),
      permissions_(std::move(permissions)) {
  // What a control needs to know of a thread before it reaches the agent, without a read that would
  // wait for the connection behind other writers.
  status_listener_ =
      core_->events().subscribe([statuses = recorded_statuses_](const core::events::EventEnvelope& envelope) {
        // The lambda holds its own copy of the pointer to the status map and not the runtime
        // itself. The last change seen for a thread replaces the one before.
        if (const auto* changed = envelope.payload.get_if<core::events::ThreadStatusChanged>()) {
          std::lock_guard lock(statuses->mutex);
          statuses->by_thread[changed->thread_id] = changed->to;
        }
        return true;
      });
}

ThreadRuntime::~ThreadRuntime() { core_->events().unsubscribe(status_listener_); }

// ---- records and views ----

Result<ThreadRecord> ThreadRuntime::load_record(std::string_view thread_id) {
  auto db = core_->lock_db();
  return load_thread_row(*db, thread_id);
}

// Empty means that no status change was seen since this runtime subscribed, not that the thread
// doesn't exist: create appends no status change, and a row from an earlier run has none until it
// changes. Callers have to treat it as unknown.
std::optional<ThreadStatus> ThreadRuntime::recorded_status(std::string_view thread_id) const {
  std::lock_guard lock(recorded_statuses_->mutex);
  const auto it = recorded_statuses_->by_thread.find(std::string(thread_id));
  if (it == recorded_statuses_->by_thread.end()) return std::nullopt;
  return it->second;
}

// Current names win over the names stored in the row, which remain the fallback when the provider
// or workspace is no longer known.
ThreadView ThreadRuntime::view_of(const ThreadRecord& record, std::optional<std::string> workspace_name) {
  std::string provider_name = providers_->display_name(record.provider_id).value_or(record.provider_name);
  ThreadView view =
      ThreadView::from_record(record, std::move(provider_name), workspace_name.value_or(record.workspace_name));
  // Output that couldn't be stored is shown before its error can be recorded.
  if (const auto handle = find_handle(record.id)) {
    if (auto unsaved = handle->unsaved_error()) {
      view.error_code = std::string(kEventsNotSavedCode);
      view.error_message = std::move(unsaved);
    }
    // A stop waiting to be stored outranks an interrupt status. If the row still says Active and a
    // kept stop says Interrupted, the view shows Interrupted with the stop's detail, so users
    // don't see a running thread that has no agent.
    if (auto stopped = handle->unsaved_stop()) {
      view.status = stopped->status;
      view.current_activity = std::move(stopped->detail);
    } else if (auto interrupted = handle->interrupt_status()) {
      view.status = interrupted->status;
      view.current_activity = std::move(interrupted->detail);
    }
  }
  return view;
}

// A failed workspace lookup isn't an error here: the name stays empty and view_of uses the stored
// one. The database lock is already released when the lookup runs, as load_record holds it just
// for its own read.
Result<ThreadView> ThreadRuntime::thread_view(std::string_view thread_id) {
  const ThreadRecord record = ZEP_TRY(load_record(thread_id));
  std::optional<std::string> workspace_name;
  if (auto workspace = workspaces_->thread_workspace(record.workspace_id)) workspace_name = workspace->name;
  return view_of(record, std::move(workspace_name));
}

// ---- lifecycle ----

Status ThreadRuntime::create(const NewThread& t) {
  core::events::EventCorrelation correlation;
  correlation.thread_id = t.id;
  correlation.workspace_id = t.workspace_id;
  correlation.provider_id = t.provider_id;
  return write(*core_, [&](EventBatch& batch) -> Status {
    ZEP_TRY(batch.connection().execute(
        "INSERT INTO threads (id, name, provider_id, provider_name, model, account_label, workspace_id, "
        "workspace_name, cwd, permission_mode, status, created_at, last_activity_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'starting', ?11, ?11)",
        {t.id, t.name, t.provider_id, t.provider_name, t.model, t.account_label, t.workspace_id, t.workspace_name,
         t.cwd, core::enum_name(t.permission_mode), t.created_at}));
    ZEP_TRY(batch.append(thread_new_event(correlation, EventSource::Core,
                                          core::events::ThreadCreated{t.id, t.name, t.provider_id, t.workspace_id})));
    return {};
  });
}

// Records that the thread is starting again, with the folder and workspace name it will now use.
// No handle or session is touched.
Status ThreadRuntime::resume(std::string_view thread_id, std::string_view cwd, std::string_view workspace_name,
                             std::string_view now, const core::events::EventCorrelation& correlation) {
  constexpr std::string_view kResuming = "Resuming";
  return write(*core_, [&](EventBatch& batch) -> Status {
    auto& conn = batch.connection();
    ZEP_TRY(conn.execute("UPDATE threads SET cwd = ?2, workspace_name = ?3 WHERE id = ?1",
                         {thread_id, cwd, workspace_name}));
    // The event has to name the status being left, and set_thread_status hands back the one it
    // replaced. Taking it inside the same batch ties the event to the row it describes.
    const ThreadStatus previous = ZEP_TRY(set_thread_status(conn, thread_id, ThreadStatus::Starting, kResuming, now));
    return append_all(
        batch, status_change_events(correlation, EventSource::Core, previous, ThreadStatus::Starting, kResuming));
  });
}

// The thread is named by the correlation alone, so its thread_id must be filled in. The time is
// taken before the write, so waiting for the database doesn't shift it.
Status ThreadRuntime::set_status(const core::events::EventCorrelation& correlation, ThreadStatus status,
                                 std::optional<std::string_view> detail) {
  const std::string now = core::now_timestamp();
  const std::string thread_id = correlation.thread_id.value_or("");
  return write(*core_, [&](EventBatch& batch) -> Status {
    const ThreadStatus previous = ZEP_TRY(set_thread_status(batch.connection(), thread_id, status, detail, now));
    return append_all(batch, status_change_events(correlation, EventSource::Core, previous, status, detail));
  });
}

// Has four outcomes: a live session gives the result of ending it; an end still waiting to be
// stored counts as success; a row that isn't final, with no session behind it, is marked
// Interrupted; a final row gives the not-running error. It takes the handle's lock itself, so the
// caller must not hold it.
Status ThreadRuntime::stop(std::string_view thread_id, std::string_view reason) {
  if (auto handle = find_handle(thread_id)) {
    // The agent is told to end first, from what the handle holds in memory: neither the handle,
    // which a worker may hold while it waits for the database, nor the database is waited for. It
    // ends on a thread of its own while the end is recorded, neither waiting for the other.
    std::shared_ptr<providers::ProviderSession> signalled;
    std::thread ender;
    const auto end_agent = [&] {
      signalled = handle->live_session();
      if (!signalled) return;
      try {
        // The thread gets its own copies of the session pointer and the id, so it never reaches
        // into the handle that others may be changing.
        ender = std::thread([signalled, id = handle->thread_id()] {
          if (auto stopped = signalled->stop(); !stopped) {
            core::log::warn(kRuntimeLogTarget, "thread.terminate_failed",
                            {{"thread_id", id}, {"error", stopped.error().display()}});
          }
        });
      } catch (const std::system_error&) {
        // No thread to spare: the session's end stops the agent itself.
      }
    };
    bool live = false;
    bool ended_before = false;
    Status ended;
    {
      auto guard = handle->lock_after(end_agent);
      auto& state = handle->state();
      live = state.session != nullptr;
      // The session ended already and its end waits for the database: the thread has stopped.
      ended_before = !live && state.unsaved.end.has_value();
      if (live) {
        // The session may have been replaced between the signal and getting the lock. end_session
        // is told the agent is already ending only if a thread was really started and it works on
        // the session found here.
        const bool agent_ending = ender.joinable() && state.session == signalled;
        ended = end_session(*handle, state, session_end::Stopped{std::string(reason)}, agent_ending);
      }
    }
    // Joined after the guard is gone, so an agent that is slow to end doesn't keep others off the
    // handle. It has to come before the returns, because destroying a joinable std::thread
    // terminates the process.
    if (ender.joinable()) ender.join();
    if (live) return ended;
    if (ended_before) return {};
  }
  const ThreadRecord record = ZEP_TRY(load_record(thread_id));
  // Reached with no handle, or with one that has nothing to end. A row that still claims to run
  // has no agent to wait for, so correcting the row is enough.
  if (!is_final(record.status)) {
    return set_status(thread_event_context(record), ThreadStatus::Interrupted, reason);
  }
  return core::fail(thread_not_running_error());
}

// stop_on_quit calls this first, which is what lets it read the closing deadline without checking
// that there is one.
void ThreadRuntime::begin_closing() { closing_->begin(detail::kQuitWriteBound, detail::kQuitDrainBound); }

// Works in three phases: give the worker time to store what it holds, stop the thread, then store
// or give up the text still kept and note a loss that has no record. Steps here take the handle's
// lock for themselves, so no guard may reach from one phase into the next.
Status ThreadRuntime::stop_on_quit(std::string_view thread_id, std::string_view reason) {
  begin_closing();
  // Every write from here, this thread's stop and its kept text, ends by the quit's deadline.
  detail::WriteRules rules{.closing = closing_.get()};
  const detail::WriteRulesScope scope(rules);
  const auto handle = find_handle(thread_id);
  if (handle) {
    std::shared_ptr<WorkerProgress> progress;
    bool live = false;
    {
      // The guard ends before the wait below. A worker takes this same lock through worker_lock,
      // and holding it here could keep it from finishing what is being waited for.
      auto guard = handle->lock();
      live = handle->state().session != nullptr;
      progress = handle->state().progress;
    }
    // The session ended earlier, but text the database refused may still be kept, and this is the
    // last chance to store it.
    if (!live) {
      store_kept_at_quit(*handle);
      note_unrecorded_loss(*handle);
      return {};
    }
    if (progress) {
      // Read once, so output that arrives later isn't waited for and a talkative agent can't
      // stretch the quit.
      const std::uint64_t held = progress->held_now();
      // The deadline moves on while the workers store what they hold: the wait follows it.
      bool applied = false;
      // If the deadline was at 5 seconds when the wait began and reads 7 when it ends, the loop
      // waits again until 7. If it still reads 5, nothing moved it and the loop gives up.
      for (auto deadline = *closing_->deadline();;) {
        applied = progress->wait_applied(held, deadline);
        const auto moved = *closing_->deadline();
        if (applied || moved == deadline) break;
        deadline = moved;
      }
      if (!applied) {
        core::log::warn(kRuntimeLogTarget, "thread.quit_left_events", {{"thread_id", std::string(thread_id)}});
        // What the worker still holds ends with the session: the thread says so, and why. A write
        // it let this quit go ahead of was waiting for another program's hold to end.
        auto guard = handle->lock();
        auto& state = handle->state();
        // Checked again under the lock, since the worker may have caught up or been replaced after
        // the wait ran out. A deadline of now turns wait_applied into a plain question.
        if (state.session && state.progress == progress &&
            !progress->wait_applied(held, std::chrono::steady_clock::now())) {
          (void)keep_unsaved(*handle, state, state.write_waiting_on.value_or(detail::closing_error()));
        }
      }
    }
  }
  // Kept text is dealt with after the stop, because ending the session can itself leave something
  // the database didn't take. The stop's own result is returned whatever becomes of that text.
  Status stopped = stop(thread_id, reason);
  if (handle) {
    store_kept_at_quit(*handle);
    note_unrecorded_loss(*handle);
  }
  return stopped;
}

void ThreadRuntime::store_kept_at_quit(ThreadHandle& handle) {
  auto guard = handle.lock();
  auto& state = handle.state();
  if (state.unsaved.messages.empty()) return;
  // The database may take writes again while the worker pauses between its tries: the text is
  // stored now if it can be, and otherwise lost for the reason the database gave.
  core::ZepError cause = detail::closing_error();
  // When the database refused the text for good another try is pointless, and the closing error
  // stays as the cause.
  if (!state.unsaved.refused_for_good) {
    auto stored = store_kept_messages(handle, state);
    if (stored) return;
    cause = std::move(stored).error();
  }
  lose_kept_messages(handle, state, cause);
}

// Must run after the last try to store kept text, since an unsaved error still set by then is what
// the note carries to the next start. Without one no file is written.
void ThreadRuntime::note_unrecorded_loss(const ThreadHandle& handle) {
  const auto message = handle.unsaved_error();
  if (!message) return;
  const auto folder = core_->config().data_dir / kLossNotes;
  const auto note = folder / handle.thread_id();
  // Written under another name and renamed when complete, so a crash halfway can't leave a cut-off
  // note under the thread's id. The rename also replaces an older note of the same thread.
  const auto part = folder / (handle.thread_id() + ".part");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << *message;
    // Flushed before the check, because a write error found when the stream closes itself would go
    // unseen. The block closes the file before it is renamed.
    out.flush();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(part, note, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    core::log::error(kRuntimeLogTarget, "thread.loss_note_failed",
                     {{"thread_id", handle.thread_id()}, {"error", ec.message()}});
    return;
  }
  core::log::warn(kRuntimeLogTarget, "thread.loss_noted", {{"thread_id", handle.thread_id()}});
}

// Turns the notes of an earlier quit into records. A note goes away once its loss is recorded, or
// when it can't belong to a known thread; after other failures it stays and is tried again at the
// next start.
void ThreadRuntime::record_noted_losses() {
  const auto folder = core_->config().data_dir / kLossNotes;
  std::error_code ec;
  // The paths are collected first because the loop below removes files, and changing a folder
  // while walking it leaves open which entries are still seen.
  std::vector<std::filesystem::path> notes;
  // Walked with error codes: a folder that can't be read is left, with its notes, for the next start.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    notes.push_back(it->path());
  }
  for (const auto& note : notes) {
    const std::string id = note.filename().string();
    if (!validate_thread_id(id)) {
      std::filesystem::remove(note, ec);  // a note half written, or nobody's
      continue;
    }
    std::string message;
    {
      std::ifstream in(note, std::ios::binary);
      // Sized to the limit, then cut to what was read: a 40-byte note gives 40 bytes. A file that
      // can't be opened gives none, and the general message further down is used instead.
      message.resize(kLossNoteLimit);
      in.read(message.data(), static_cast<std::streamsize>(message.size()));
      message.resize(static_cast<std::size_t>(in.gcount()));
    }
    const auto record = load_record(id);
    if (!record) {
      // A thread that no longer exists makes its note worthless. Any other error may be passing
      // trouble with the database, so the note is kept.
      if (record.error().code() == "thread_not_found") std::filesystem::remove(note, ec);
      continue;
    }
    if (message.empty()) message = detail::unsaved_output_message(record->provider_name, detail::WriteFailure::Closing);
    auto recorded = write(*core_, [&](EventBatch& batch) {
      return record_lost_output(batch, thread_event_context(*record), id, message);
    });
    if (!recorded) {
      core::log::error(kRuntimeLogTarget, "thread.loss_record_failed",
                       {{"thread_id", id}, {"error", recorded.error().full_text()}});
      continue;
    }
    std::filesystem::remove(note, ec);
    core::log::warn(kRuntimeLogTarget, "thread.unsaved_output_recorded", {{"thread_id", id}});
  }
}

// ---- lists ----

Result<std::vector<ThreadView>> ThreadRuntime::list_views(std::optional<std::string_view> workspace_id,
                                                          bool include_archived) {
  if (workspace_id) ZEP_TRY(validate_workspace_id(*workspace_id));
  // Built once, as its text never changes: a null ?1 switches the workspace filter off, and ?2
  // bound to 1 lets archived rows through. Ordering by id as well keeps threads with equal
  // activity times in a stable order, which matters where the limit cuts the list.
  static const std::string kSql = std::string(kRecordSelect) +
                                  " WHERE (?1 IS NULL OR t.workspace_id = ?1) AND (?2 OR t.archived_at IS NULL)"
                                  " ORDER BY t.last_activity_at DESC, t.id DESC LIMIT " +
                                  std::to_string(core::kThreadListLimit);
  std::vector<ThreadRecord> records;
  {
    auto db = core_->lock_db();
    records = ZEP_TRY(db->query_all(kSql, {workspace_id, include_archived ? 1 : 0}, record_from_row));
  }
  std::unordered_map<std::string, std::string> names;
  // One lookup serves the whole list. If it fails the map stays empty, and the views show the
  // workspace names stored in the rows.
  if (auto workspaces = workspaces_->list_workspaces()) {
    for (auto& workspace : *workspaces) names.emplace(workspace.id, workspace.name);
  }
  std::vector<ThreadView> views;
  views.reserve(records.size());
  for (const auto& record : records) {
    auto it = names.find(record.workspace_id);
    views.push_back(view_of(record, it == names.end() ? std::nullopt : std::optional<std::string>(it->second)));
  }
  return views;
}

// Goes through list_views and not straight to the rows, so a summary shows the same status as the
// full view, including a stop that isn't stored yet.
Result<std::vector<core::ThreadSummary>> ThreadRuntime::list(std::optional<std::string_view> workspace_id,
                                                             bool include_archived) {
  const auto views = ZEP_TRY(list_views(workspace_id, include_archived));
  std::vector<core::ThreadSummary> summaries;
  summaries.reserve(views.size());
  for (const auto& view : views) summaries.push_back({view.id, view.status});
  return summaries;
}

// ---- handles ----

std::shared_ptr<ThreadHandle> ThreadRuntime::find_handle(std::string_view thread_id) const {
  // This mutex guards the map only. The returned pointer stays usable after forget_handle, and
  // null means no handle has been made for the thread, or it was forgotten.
  std::lock_guard lock(handles_mutex_);
  auto it = handles_.find(std::string(thread_id));
  return it == handles_.end() ? nullptr : it->second;
}

// Looking up and filling the slot happen under one hold of the mutex, so two callers at once get
// the same handle. A second handle would bring a second lock and no longer keep them apart.
std::shared_ptr<ThreadHandle> ThreadRuntime::handle_for(const ThreadRecord& record) {
  std::lock_guard lock(handles_mutex_);
  auto& slot = handles_[record.id];
  if (!slot) slot = std::make_shared<ThreadHandle>(record.id, record.workspace_id, record.provider_id);
  return slot;
}

// Drops the map's share only. Whoever still holds the old handle keeps its lock and state, while a
// later handle_for makes a new one, so a thread with a live session must not be forgotten.
void ThreadRuntime::forget_handle(std::string_view thread_id) {
  std::lock_guard lock(handles_mutex_);
  handles_.erase(std::string(thread_id));
}

std::vector<std::shared_ptr<ThreadHandle>> ThreadRuntime::handles() const {
  std::vector<std::shared_ptr<ThreadHandle>> snapshot;
  std::lock_guard lock(handles_mutex_);
  snapshot.reserve(handles_.size());
  for (const auto& [id, handle] : handles_) snapshot.push_back(handle);
  return snapshot;
}

std::vector<std::shared_ptr<ThreadHandle>> ThreadRuntime::live_threads() const {
  std::vector<std::shared_ptr<ThreadHandle>> snapshot;
  {
    // The map is copied first because a worker may hold a handle for long, and waiting for it
    // under handles_mutex_ would block every lookup. The answer is a snapshot: a session can end
    // as soon as its guard is released.
    std::lock_guard lock(handles_mutex_);
    for (const auto& [id, handle] : handles_) snapshot.push_back(handle);
  }
  std::vector<std::shared_ptr<ThreadHandle>> live;
  for (auto& handle : snapshot) {
    auto guard = handle->lock();
    if (handle->state().session) live.push_back(handle);
  }
  return live;
}

// ---- approvals ----

Status ThreadRuntime::handle_approval_resolved(ThreadHandle& handle, ThreadHandleState& state,
                                               const std::string& request_id, ApprovalResolution resolution) {
  // The caller holds the handle's lock. An unknown id is a success with no effect, and since the
  // entry is erased before anything else, a second resolution of the same request ends here too.
  auto entry = state.pending_approvals.find(request_id);
  if (entry == state.pending_approvals.end()) return {};
  const PendingApproval removed = std::move(entry->second);
  state.pending_approvals.erase(entry);
  core::log::info(kRuntimeLogTarget, "thread.approval_resolved",
                  {{"thread_id", handle.thread_id()}, {"resolution", resolution.log_form()}});

  if (state.session) {
    // A failed answer is logged and no more: the approval is already off the list, and the stored
    // count has to follow it either way.
    auto answered = state.session->respond_approval(removed.provider_request_id, resolution.decision());
    if (!answered) {
      core::log::warn(kRuntimeLogTarget, "thread.approval_response_failed",
                      {{"thread_id", handle.thread_id()}, {"error", answered.error().display()}});
    }
  }

  const std::size_t left = state.pending_approvals.size();
  std::optional<ThreadStatus> restore;
  std::string activity;
  // With two approvals pending, resolving one leaves 1, so the status stays and the activity names
  // the other. Resolving that leaves 0, and the thread returns to the status remembered from
  // before, or to Active if none was.
  if (left == 0) {
    restore = state.status_after_approvals.value_or(ThreadStatus::Active);
    state.status_after_approvals.reset();
  } else {
    activity = "Waiting for approval: " + state.pending_approvals.begin()->second.summary;
  }

  const std::string now = core::now_timestamp();
  const auto& correlation = handle.correlation();
  return write(*core_, [&](EventBatch& batch) -> Status {
    auto& conn = batch.connection();
    ZEP_TRY(set_pending_approvals(conn, handle.thread_id(), left));
    // With approvals left the status doesn't change, so this path updates the row and appends no
    // event.
    if (!restore) return set_thread_activity(conn, handle.thread_id(), activity, now);
    const ThreadStatus previous = ZEP_TRY(set_thread_status(conn, handle.thread_id(), *restore, std::nullopt, now));
    return append_all(batch, status_change_events(correlation, EventSource::Core, previous, *restore, std::nullopt));
  });
}

// Holds the runtime weakly while it waits for messages and strongly only while it handles one, so
// this loop doesn't keep the runtime alive. It ends when receive yields nothing or the runtime is
// gone.
void approvals_thread_loop(std::weak_ptr<ThreadRuntime> weak, ApprovalReceiver receiver) {
  while (auto message = receiver.receive()) {
    auto runtime = weak.lock();
    if (!runtime) return;
    auto thread_id = runtime->approvals().take(*message);
    if (!thread_id) continue;
    auto handle = runtime->find_handle(*thread_id);
    if (!handle) continue;
    // Declared after the handle, so the lock is released before the handle can be freed. A failed
    // resolution is logged and the loop goes on with the next message.
    auto guard = handle->lock();
    auto applied =
        runtime->handle_approval_resolved(*handle, handle->state(), message->request_id, message->resolution);
    if (!applied) {
      core::log::error(kRuntimeLogTarget, "thread.approval_apply_failed",
                       {{"thread_id", *thread_id}, {"error", applied.error().full_text()}});
    }
  }
}

// ---- recovery ----

void ThreadRuntime::recover_unfinished_threads() {
  // An agent whose host died together with its guard may still run: end it before any thread is
  // marked interrupted (and so can be resumed), then note this run's agents in the same place.
  const auto agent_notes = core_->config().data_dir / "agents";
  if (const std::size_t ended = providers::end_left_over_children(agent_notes); ended > 0) {
    core::log::warn(kRuntimeLogTarget, "thread.leftover_processes_ended", {{"count", ended}});
  }
  providers::note_children_in(agent_notes);
  // Must run before this run starts threads of its own: the query goes by stored status alone and
  // would pick up a live thread as well.
  static const std::string kSql = std::string(kRecordSelect) +
                                  " WHERE t.archived_at IS NULL AND t.status NOT IN ('completed', 'failed', "
                                  "'interrupted')";
  std::vector<ThreadRecord> records;
  {
    auto db = core_->lock_db();
    auto read = db->query_all(kSql, {}, record_from_row);
    if (!read) {
      core::log::error(kRuntimeLogTarget, "thread.recovery_failed", {{"error", read.error().full_text()}});
      // Returning here also leaves the loss notes untouched, so they are still there for the next
      // start.
      return;
    }
    records = std::move(*read);
  }
  constexpr std::string_view kActivity = "Zephalt closed while this thread was running";
  for (const auto& record : records) {
    const auto correlation = thread_event_context(record);
    const std::string now = core::now_timestamp();
    // One write for each thread, so a failure leaves that one as it was and the rest are still
    // recovered. The replaced status is passed out for the log.
    auto recovered = write(*core_, [&](EventBatch& batch) -> Result<ThreadStatus> {
      auto& conn = batch.connection();
      const ThreadStatus previous =
          ZEP_TRY(set_thread_status(conn, record.id, ThreadStatus::Interrupted, kActivity, now));
      // No agent is left to take an answer or finish a tool call, so both are closed along with
      // the status.
      ZEP_TRY(set_pending_approvals(conn, record.id, 0));
      ZEP_TRY(cancel_open_tool_calls(conn, record.id, now));
      ZEP_TRY(append_all(
          batch, status_change_events(correlation, EventSource::Core, previous, ThreadStatus::Interrupted, kActivity)));
      return previous;
    });
    if (!recovered) {
      core::log::error(kRuntimeLogTarget, "thread.recovery_failed",
                       {{"thread_id", record.id}, {"error", recovered.error().full_text()}});
      continue;
    }
    // Told only after the write succeeded; a thread that couldn't be recovered is skipped before
    // this.
    permissions_->thread_stopped(record.id);
    core::log::warn(kRuntimeLogTarget, "thread.recovered",
                    {{"thread_id", record.id}, {"from", status_variant_name(*recovered)}});
  }
  record_noted_losses();
}

// ---- the permission engine's view of threads ----

Result<std::optional<permissions::ThreadView>> ThreadRuntime::thread(std::string_view thread_id) {
  // A missing thread becomes an empty optional and other errors stay errors, so the permission
  // side can tell an unknown thread from a failed read.
  auto view = thread_view(thread_id);
  if (!view) {
    if (view.error().code() == "thread_not_found") return std::optional<permissions::ThreadView>();
    return core::fail(std::move(view).error());
  }
  return std::optional<permissions::ThreadView>(access_view(*view));
}

// Uses the connection it is given and doesn't lock the database itself, so the change belongs to
// whatever transaction the caller has open there.
core::Status ThreadRuntime::set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                                     std::optional<std::string_view> profile_id) {
  ZEP_TRY(validate_thread_id(thread_id));
  // A profile is stored for Custom only. Any other mode writes null even if a profile id was
  // passed, so an old profile doesn't linger behind a mode that doesn't use it.
  const auto changed = ZEP_TRY(
      conn.execute("UPDATE threads SET permission_mode = ?2, permission_profile_id = ?3 WHERE id = ?1",
                   {thread_id, core::enum_name(mode), mode == PermissionMode::Custom ? profile_id : std::nullopt}));
  if (changed == 0) return core::fail(thread_not_found_error());
  return {};
}

Result<std::optional<std::string>> ThreadRuntime::profile_id(std::string_view thread_id) {
  auto db = core_->lock_db();
  // Two layers of optional: no row at all is an error, while a row with a null profile is a
  // success with an empty value.
  auto row = ZEP_TRY(db->query_optional("SELECT permission_profile_id FROM threads WHERE id = ?1", {thread_id},
                                        [](const core::Row& r) { return r.optional_text(0); }));
  if (!row) return core::fail(thread_not_found_error());
  return std::move(*row);
}

}  // namespace zephalt::threads
