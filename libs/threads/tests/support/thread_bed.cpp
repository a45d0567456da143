/*
 * Lets tests drive a real thread runtime and see what it does to its surroundings. The runtime
 * asks the scripted gate for decisions, starts sessions through the scripted provider and starts
 * its workers through the spawner of WorkerWatch. The provider keeps each session's event sink,
 * through which a test plays the agent, while the session records the calls made on it. The
 * doubles guard their records with a mutex and hand out copies, as workers and the test use them
 * at the same time. The probes hook into the core's SQLite connection, and DatabaseHold locks the
 * file from outside.
 */
#include "support/thread_bed.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../../src/runtime_steps.hpp"
#include "support/core_harness.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"

namespace zephalt::testing {

// ---- ScriptedGate ----

permissions::PolicyDecision ScriptedGate::evaluate(const permissions::NormalizedAction& action, core::PermissionMode) {
  // The permission mode plays no part: the effect set last decides for every action, and only Ask
  // yields an approvable decision.
  std::lock_guard lock(mutex_);
  evaluated_.push_back(action);
  permissions::PolicyDecision decision;
  decision.effect = effect_;
  decision.reason = "scripted";
  decision.approvable = effect_ == permissions::Effect::Ask;
  return decision;
}

// Echoes the action, mode and offered decision in the view and stores nothing. A forced failure
// returns before the preset id is taken, so that id still waits for the next request that
// succeeds.
std::expected<permissions::ApprovalView, std::string> ScriptedGate::open_request(permissions::NormalizedAction action,
                                                                                 core::PermissionMode mode,
                                                                                 permissions::PolicyDecision offered) {
  std::lock_guard lock(mutex_);
  if (fail_open_) return std::unexpected(std::string("Zephalt's policy doesn't allow asking for this action."));
  permissions::ApprovalView view;
  // The exchange empties next_id_ while reading it, so a preset id serves one request and later
  // ones get new ids.
  view.id = next_id_ ? *std::exchange(next_id_, std::nullopt) : core::new_id();
  view.action = std::move(action);
  view.decision = std::move(offered);
  view.permission_mode = mode;
  return view;
}

void ScriptedGate::thread_stopped(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  stopped_.emplace_back(thread_id);
}

std::vector<std::string> ScriptedGate::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<permissions::NormalizedAction> ScriptedGate::evaluated() const {
  std::lock_guard lock(mutex_);
  return evaluated_;
}

void ScriptedGate::set_next_request_id(std::string id) {
  std::lock_guard lock(mutex_);
  next_id_ = std::move(id);
}

void ScriptedGate::set_effect(permissions::Effect effect) {
  std::lock_guard lock(mutex_);
  effect_ = effect;
}

void ScriptedGate::fail_open_requests(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}

// ---- ScriptedSession ----

providers::CallResult<void> ScriptedSession::result() const {
  // Takes no lock, because the callers already hold mutex_ and a std::mutex must not be locked
  // twice by one thread.
  if (refusal_) return std::unexpected(*refusal_);
  return {};
}

// The call is recorded before the result is chosen, so a refused call also shows up in calls() and
// wakes waiting tests.
providers::CallResult<void> ScriptedSession::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  called_.notify_all();
  return result();
}

bool ScriptedSession::wait_called(const std::string& call, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  // The predicate looks through all calls recorded so far, so a call made before the wait began is
  // found at once.
  return called_.wait_for(lock, within, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
}

providers::CallResult<void> ScriptedSession::send(std::string text) {
  std::lock_guard lock(mutex_);
  // The log gets only the word; the text goes to sent_, also when the send is refused.
  calls_.emplace_back("send");
  sent_.push_back(std::move(text));
  return result();
}

providers::CallResult<providers::InterruptOutcome> ScriptedSession::interrupt() {
  // A refusal wins over the hook, which then doesn't run.
  auto noted = note("interrupt");
  if (!noted) return std::unexpected(noted.error());
  std::function<providers::CallResult<providers::InterruptOutcome>()> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and run after its release, so it may block or call this
    // session without a deadlock on mutex_.
    hook = on_interrupt_;
  }
  if (hook) return hook();
  return providers::InterruptOutcome::TurnInterrupted;
}

void ScriptedSession::on_interrupt(std::function<providers::CallResult<providers::InterruptOutcome>()> hook) {
  std::lock_guard lock(mutex_);
  on_interrupt_ = std::move(hook);
}
providers::CallResult<void> ScriptedSession::stop() { return note("stop"); }

providers::CallResult<void> ScriptedSession::respond_approval(std::string request_id, core::ApprovalDecision decision) {
  std::lock_guard lock(mutex_);
  // The log line has to be built before the next line moves request_id away.
  calls_.push_back("respond " + request_id + " " + std::string(core::enum_name(decision)));
  answers_.push_back({std::move(request_id), decision});
  return result();
}

std::vector<std::string> ScriptedSession::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// ---- ScriptedProvider ----

providers::CallResult<std::shared_ptr<providers::ProviderSession>> ScriptedProvider::start_session(
    providers::StartSessionRequest request, std::shared_ptr<providers::EventSink> sink) const {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so starts() and requests() include failed starts while
  // sessions_ and sinks_ hold only successful ones. After one failure and one success, the working
  // session is session(0) but its request is requests()[1].
  requests_.push_back(request);
  if (failure_) return std::unexpected(*failure_);
  auto session = std::make_shared<ScriptedSession>();
  // The events reach the sink before the caller has the session in hand. mutex_ is held for them
  // and for the hook, so a hook must not call this provider.
  for (const auto& event : on_start_) sink->emit(event);
  if (start_hook_) start_hook_();
  sessions_.push_back(session);
  sinks_.push_back(std::move(sink));
  return std::shared_ptr<providers::ProviderSession>(session);
}

void ScriptedProvider::on_start(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  start_hook_ = std::move(hook);
}

providers::ProviderCapabilities ScriptedProvider::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

void ScriptedProvider::set_capabilities(providers::ProviderCapabilities capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

void ScriptedProvider::fail_starts(std::optional<providers::ProviderCallError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void ScriptedProvider::emit_on_start(std::vector<providers::ThreadEvent> events) {
  std::lock_guard lock(mutex_);
  on_start_ = std::move(events);
}

std::size_t ScriptedProvider::starts() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<providers::StartSessionRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<ScriptedSession> ScriptedProvider::session(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // The index counts successful starts; at() throws when there was no such start.
  return sessions_.at(index);
}

void ScriptedProvider::emit(std::size_t index, providers::ThreadEvent event) const {
  std::shared_ptr<providers::EventSink> sink;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the sink alive if close runs meanwhile, and lets the event be emitted without
    // mutex_ held. The assertion below leaves the function when the sink was already released, so
    // no null pointer is followed.
    sink = sinks_.at(index);
  }
  ASSERT_TRUE(sink) << "the sink of session " << index << " was released";
  sink->emit(std::move(event));
}

void ScriptedProvider::emit_control(std::size_t index, providers::ThreadEvent event) const {
  std::shared_ptr<providers::EventSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sinks_.at(index);
  }
  ASSERT_TRUE(sink) << "the sink of session " << index << " was released";
  sink->emit_control(std::move(event));
}

void ScriptedProvider::close_all() {
  std::lock_guard lock(mutex_);
  // Only the pointers are reset and their slots remain, so the indexes of the sessions don't shift
  // and a later emit fails its assertion.
  for (auto& sink : sinks_) sink.reset();
}

void ScriptedProvider::close(std::size_t index) {
  std::lock_guard lock(mutex_);
  sinks_.at(index).reset();
}

// ---- WorkerWatch ----

threads::WorkerSpawner WorkerWatch::spawner() {
  // The lambda and its threads share ownership of the state, so a detached worker can still report
  // its end after the WorkerWatch is gone. A refused spawn adds no name, and wait_all_finished
  // therefore doesn't wait for it.
  return [shared = shared_](std::string_view name, std::string_view, std::function<void()> body) -> core::Status {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->refuse) {
        return core::fail(core::ZepError(core::ErrorKind::Internal, "thread_spawn_failed", "refused"));
      }
      // Added before the thread exists, so wait_all_finished counts the worker as outstanding from
      // the moment it is spawned.
      shared->names.emplace_back(name);
    }
    std::thread([shared, body = std::move(body)] {
      {
        // The outcome of the wait is dropped on purpose: after the time limit the worker runs even
        // if it is still held.
        std::unique_lock lock(shared->mutex);
        (void)shared->changed.wait_for(lock, std::chrono::seconds(120), [&] { return !shared->held; });
      }
      // Runs without the lock, so other workers can start and finish in the meantime. The count
      // goes up only once the body has returned.
      body();
      {
        std::lock_guard lock(shared->mutex);
        ++shared->finished;
      }
      shared->changed.notify_all();
    }).detach();
    return {};
  };
}

// The count runs from the creation of the watch and is never reset: with two workers already
// finished, waiting for 3 means waiting for one more.
bool WorkerWatch::wait_finished(int count) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::seconds(120), [&] { return shared_->finished >= count; });
}

bool WorkerWatch::wait_all_finished() {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::seconds(120),
                                   [&] { return shared_->finished >= static_cast<int>(shared_->names.size()); });
}

std::vector<std::string> WorkerWatch::names() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->names;
}

void WorkerWatch::refuse(bool refuse) {
  std::lock_guard lock(shared_->mutex);
  shared_->refuse = refuse;
}

void WorkerWatch::hold(bool hold) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->held = hold;
  }
  // Held workers sleep on this condition and would otherwise notice the release only when their
  // time limit ends.
  shared_->changed.notify_all();
}

void ScriptedSession::refuse_with(std::optional<providers::ProviderCallError> error) {
  std::lock_guard lock(mutex_);
  // An empty value lifts the refusal, and later calls succeed again.
  refusal_ = std::move(error);
}

std::vector<ScriptedSession::Answer> ScriptedSession::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::vector<std::string> ScriptedSession::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// ---- TransactionProbe ----

int probe_commit_hook(void* self) {
  // SQLite calls this on the committing thread while the commit is still in progress, so it only
  // counts and must not use the connection.
  auto* probe = static_cast<TransactionProbe*>(self);
  std::lock_guard lock(probe->mutex_);
  ++probe->commits_;
  // A non-zero value would make SQLite turn the commit into a rollback.
  return 0;
}

TransactionProbe::TransactionProbe(core::CoreRuntime& core) : core_(core) {
  // The core's own connection would see its uncommitted rows too; only a separate one can tell
  // whether a row is really committed.
  reader_ = core::Connection::open(core.config().database_path, SQLITE_OPEN_READONLY, core::kBusyTimeoutMs).value();
  {
    auto db = core_.lock_db();
    // Set under the connection lock, so no statement of the core runs meanwhile. SQLite keeps one
    // commit hook per connection, so a second probe on the same core would replace this one.
    sqlite3_commit_hook(db->raw(), &probe_commit_hook, this);
  }
  subscriber_ = core_.events().subscribe([this](const core::events::EventEnvelope& envelope) {
    // Queried inside the callback, at the moment of publishing, since a later look could find a
    // row that was committed too late. A failed query counts as unseen, just like a missing row.
    auto visible = reader_.query_one("SELECT count(*) FROM events WHERE seq = ?1", {envelope.seq},
                                     [](const core::Row& row) { return row.int64(0); });
    {
      std::lock_guard lock(mutex_);
      published_.emplace_back(core::events::kind_name(envelope.payload.kind()));
      if (!visible || *visible != 1) ++unseen_;
    }
    changed_.notify_all();
    return true;
  });
}

TransactionProbe::~TransactionProbe() {
  // Both the subscription and the hook hold a pointer to this probe, so both are removed before
  // its members go.
  core_.events().unsubscribe(subscriber_);
  auto db = core_.lock_db();
  sqlite3_commit_hook(db->raw(), nullptr, nullptr);
}

int TransactionProbe::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

std::vector<std::string> TransactionProbe::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

int TransactionProbe::unseen() const {
  std::lock_guard lock(mutex_);
  return unseen_;
}

void TransactionProbe::reset() {
  std::lock_guard lock(mutex_);
  // The three are cleared under one lock, so that a test can measure a single operation from zero.
  published_.clear();
  commits_ = 0;
  unseen_ = 0;
}

bool TransactionProbe::wait_for(const std::string& type, int count) {
  std::unique_lock lock(mutex_);
  // Counts exact matches among everything published since the last reset, so events that came
  // before this call count as well.
  return changed_.wait_for(lock, std::chrono::seconds(120),
                           [&] { return std::count(published_.begin(), published_.end(), type) >= count; });
}

// ---- ThreadBed ----

// ---- WriteAttempts ----

int count_attempt(unsigned /*type*/, void* self, void* /*statement*/, void* sql) {
  auto* attempts = static_cast<WriteAttempts*>(self);
  // For this kind of trace SQLite passes the statement's text as the last argument. The comparison
  // is by prefix and case-sensitive: "BEGIN" also matches "BEGIN IMMEDIATE".
  if (std::string_view(static_cast<const char*>(sql)).starts_with(attempts->statement_)) {
    {
      std::lock_guard lock(attempts->mutex_);
      ++attempts->count_;
    }
    attempts->changed_.notify_all();
  }
  return 0;
}

WriteAttempts::WriteAttempts(core::CoreRuntime& core, std::string statement)
    : core_(core), statement_(std::move(statement)) {
  auto db = core_.lock_db();
  // The trace reports a statement when it starts to run, so an attempt that then fails on a locked
  // database is counted too. A connection has one trace callback, so two counters can't share a
  // core.
  sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, &count_attempt, this);
}

WriteAttempts::~WriteAttempts() {
  auto db = core_.lock_db();
  // An empty event mask switches the trace off, after which SQLite no longer holds the pointer to
  // this object.
  sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
}

bool WriteAttempts::wait(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
}

// ---- DatabaseHold ----

DatabaseHold::DatabaseHold(const std::filesystem::path& database) {
  EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
  // A write of the core's in flight finishes first.
  sqlite3_busy_timeout(db_, 20'000);
  // EXCLUSIVE takes the lock right here and not at a first write, so the database is already held
  // when the constructor returns.
  EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
}

void DatabaseHold::release() {
  // The pointer is null after the first release, so the destructor does nothing when a test has
  // already released the hold.
  if (db_ == nullptr) return;
  EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db_);
  db_ = nullptr;
}

ThreadBed::ThreadBed() : ThreadBed(std::filesystem::path()) {}

ThreadBed::ThreadBed(const std::filesystem::path& data_dir) {
  // Only the data folder can be handed in. The project folder always lies in this bed's own
  // temporary directory, and each bed adds its own workspace row under a new id.
  const std::filesystem::path data = data_dir.empty() ? dir / "data" : data_dir;
  core = start_test_core(data).value();
  workspace_root = dir / "project";
  std::filesystem::create_directories(workspace_root);
  workspace_id = core::new_id();
  const std::string now = core::now_timestamp();
  {
    auto db = core->lock_db();
    db->execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                {workspace_id, "project", workspace_root.string(), now})
        .value();
  }
  // The provider map is still empty here; a test that needs sessions puts entry() into it.
  runtime =
      threads::ThreadRuntime::make(core, providers, std::make_shared<threads::CoreWorkspaceDirectory>(core), gate);
  // Set before a test can reach the runtime, so that the watch sees its workers from the first one
  // on.
  runtime->set_worker_spawner(workers.spawner());
}

ThreadBed::~ThreadBed() {
  // Workers still waiting find the runtime gone once their queues close. They are detached: one
  // still running when the test program ends would meet its statics being destroyed.
  runtime.reset();
  provider->close_all();
  // Workers still held back must be let go before the wait, or they would sit out their own time
  // limit first.
  workers.hold(false);
  EXPECT_TRUE(workers.wait_all_finished()) << "a worker still ran 120 s after its queue closed";
  // Comes after the wait, because workers may use the core until they end.
  core->shutdown();
}

threads::ProviderEntry ThreadBed::entry() const {
  return threads::ProviderEntry{std::nullopt, std::nullopt, provider, provider->display_name()};
}

std::string ThreadBed::add_thread(core::ThreadStatus status, std::string name) {
  threads::NewThread t;
  t.id = core::new_id();
  t.name = std::move(name);
  t.provider_id = "claude-code";
  t.provider_name = "Claude Code";
  t.workspace_id = workspace_id;
  t.workspace_name = "project";
  t.cwd = workspace_root.string();
  t.permission_mode = core::PermissionMode::Approve;
  t.created_at = core::now_timestamp();
  // The runtime's own step creates the row, then plain SQL overwrites the status. That way a test
  // can begin in any status without going through the transitions, and the overwrite itself
  // publishes no event.
  EXPECT_TRUE(threads::RuntimeSteps::create(*runtime, t));
  auto db = core->lock_db();
  EXPECT_TRUE(db->execute("UPDATE threads SET status = ?2 WHERE id = ?1", {t.id, core::enum_name(status)}));
  return t.id;
}

std::string ThreadBed::add_message(const std::string& thread_id, core::MessageRole role, std::string content) {
  const std::string id = core::new_id();
  auto db = core->lock_db();
  EXPECT_TRUE(
      db->execute("INSERT INTO thread_messages (id, thread_id, role, content, created_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                  {id, thread_id, core::enum_name(role), content, core::now_timestamp()}));
  return id;
}

std::string ThreadBed::add_tool_call(const std::string& thread_id, threads::ToolCallStatus status) {
  const std::string id = core::new_id();
  auto db = core->lock_db();
  EXPECT_TRUE(
      db->execute("INSERT INTO tool_calls (id, thread_id, provider_call_id, tool, summary, status, "
                  "requested_at) VALUES (?1, ?2, ?1, 'Bash', 'Run ls', ?3, ?4)",
                  {id, thread_id, core::enum_name(status), core::now_timestamp()}));
  return id;
}

void ThreadBed::add_file(const std::string& thread_id, const std::string& path, const std::string& change) {
  auto db = core->lock_db();
  // A second call for the same thread and path replaces the change and its time, so there is one
  // row per file.
  EXPECT_TRUE(
      db->execute("INSERT INTO thread_files (thread_id, path, change, changed_at) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT (thread_id, path) DO UPDATE SET change = excluded.change, "
                  "changed_at = excluded.changed_at",
                  {thread_id, path, change, core::now_timestamp()}));
}

void ThreadBed::exec(const std::string& sql) {
  auto db = core->lock_db();
  auto done = db->execute_batch(sql);
  // error() may only be read when the batch failed, hence the second test inside the message.
  EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().full_text());
}

std::string ThreadBed::text(const std::string& sql) {
  auto db = core->lock_db();
  return db->query_one(sql, {}, [](const core::Row& row) { return row.text(0); }).value();
}

std::int64_t ThreadBed::number(const std::string& sql) {
  auto db = core->lock_db();
  return db->query_one(sql, {}, [](const core::Row& row) { return row.int64(0); }).value();
}

threads::ThreadRecord ThreadBed::record(const std::string& thread_id) {
  return runtime->load_record(thread_id).value();
}

// ---- LiveThread ----

LiveThread::LiveThread(ThreadBed& b, core::ThreadStatus status) : bed(b) {
  id = bed.add_thread(status);
  handle = threads::RuntimeSteps::handle_for(*bed.runtime, bed.record(id));
  // Held to the end of the constructor, so the session in the state, the live session and the
  // folder change together for anyone else who takes the handle's lock.
  auto guard = handle->lock();
  handle->state().session = session;
  handle->set_live_session(session);
  handle->state().cwd = bed.workspace_root.string();
  (void)bed.runtime->add_stream_subscriber(id, [this](const providers::ThreadEvent& event) {
    // The callback holds a pointer to this object, so a LiveThread must outlive its events and
    // must not be copied or moved.
    streamed.push_back(event);
    return true;
  });
}

core::Status LiveThread::apply(providers::ThreadEvent event) {
  // The state may be touched only under the handle's lock, which is kept for the whole
  // application. It runs on the calling thread, so its effects can be checked as soon as it
  // returns.
  auto guard = handle->lock();
  return bed.runtime->apply_thread_event(*handle, handle->state(), event);
}

void LiveThread::apply_ok(providers::ThreadEvent event) {
  // Copied first, because the event is moved away before the failure message is written.
  const std::string kind(event.kind_name());
  ASSERT_TRUE(apply(std::move(event))) << kind;
}

}  // namespace zephalt::testing
