#pragma once
// A thread runtime on a real core in a temporary data folder, with a scripted permission gate and
// scripted agent sessions standing in for the engine and the agents, plus a probe that watches
// every commit and every publish.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/approvals.hpp"
#include "zephalt/permissions/gate.hpp"
#include "zephalt/providers/session.hpp"
#include "zephalt/threads/runtime.hpp"

struct sqlite3;

namespace zephalt::testing {

// Allows, asks or denies every action as told; open_request fails on demand; records thread_stopped.
class ScriptedGate final : public permissions::PermissionGate {
 public:
  [[nodiscard]] permissions::PolicyDecision evaluate(const permissions::NormalizedAction& action,
                                                     core::PermissionMode mode) override;
  [[nodiscard]] std::expected<permissions::ApprovalView, std::string> open_request(
      permissions::NormalizedAction action, core::PermissionMode mode, permissions::PolicyDecision offered) override;
  void thread_stopped(std::string_view thread_id) override;

  [[nodiscard]] std::vector<std::string> stopped() const;
  // The actions evaluated so far, as the gate received them.
  [[nodiscard]] std::vector<permissions::NormalizedAction> evaluated() const;
  void set_effect(permissions::Effect effect);
  void fail_open_requests(bool fail);
  // The id the next opened request gets (a new one when none is set).
  void set_next_request_id(std::string id);

 private:
  mutable std::mutex mutex_;
  permissions::Effect effect_ = permissions::Effect::Allow;
  bool fail_open_ = false;
  std::vector<std::string> stopped_;
  std::vector<permissions::NormalizedAction> evaluated_;
  std::optional<std::string> next_id_;
};

// A live agent session that records what it is asked and answers every call with the same result.
class ScriptedSession final : public providers::ProviderSession {
 public:
  struct Answer {
    std::string request_id;
    core::ApprovalDecision decision;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  [[nodiscard]] std::optional<std::string> session_id() const override { return "session-1"; }
  [[nodiscard]] providers::CallResult<void> send(std::string text) override;
  [[nodiscard]] providers::CallResult<providers::InterruptOutcome> interrupt() override;
  [[nodiscard]] providers::CallResult<void> stop() override;
  [[nodiscard]] providers::CallResult<void> respond_approval(std::string request_id,
                                                             core::ApprovalDecision decision) override;

  void refuse_with(std::optional<providers::ProviderCallError> error);
  // What interrupt does once noted (it answers the turn interrupted without one).
  void on_interrupt(std::function<providers::CallResult<providers::InterruptOutcome>()> hook);
  [[nodiscard]] std::vector<Answer> answers() const;
  [[nodiscard]] std::vector<std::string> sent() const;
  // Every call in order: "send", "interrupt", "stop", "respond <agent request id> <decision>".
  [[nodiscard]] std::vector<std::string> calls() const;
  // Waits until this call was made (one of calls()); false when it wasn't within the time.
  [[nodiscard]] bool wait_called(const std::string& call, std::chrono::milliseconds within) const;

 private:
  [[nodiscard]] providers::CallResult<void> result() const;
  providers::CallResult<void> note(std::string call);
  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  std::optional<providers::ProviderCallError> refusal_;
  std::function<providers::CallResult<providers::InterruptOutcome>()> on_interrupt_;
  std::vector<Answer> answers_;
  std::vector<std::string> sent_;
  std::vector<std::string> calls_;
};

// An agent provider whose sessions are ScriptedSessions; the test holds each session's event sink
// and emits the agent's events through it. Releasing a sink closes that session's queue.
class ScriptedProvider final : public providers::AgentProvider {
 public:
  [[nodiscard]] std::string id() const override { return "claude-code"; }
  [[nodiscard]] std::string display_name() const override { return "Claude Code"; }
  [[nodiscard]] providers::ProviderDetection detect() const override { return {}; }
  [[nodiscard]] providers::ProviderCapabilities capabilities() const override;
  void set_capabilities(providers::ProviderCapabilities capabilities);
  [[nodiscard]] providers::CallResult<std::shared_ptr<providers::ProviderSession>> start_session(
      providers::StartSessionRequest request, std::shared_ptr<providers::EventSink> sink) const override;

  // The next starts fail with this error (none: they succeed).
  void fail_starts(std::optional<providers::ProviderCallError> error);
  // Events each new session emits from inside its start.
  void emit_on_start(std::vector<providers::ThreadEvent> events);
  // Runs inside each start that succeeds, once the agent "runs".
  void on_start(std::function<void()> hook);

  [[nodiscard]] std::size_t starts() const;
  [[nodiscard]] std::vector<providers::StartSessionRequest> requests() const;
  [[nodiscard]] std::shared_ptr<ScriptedSession> session(std::size_t index) const;
  void emit(std::size_t index, providers::ThreadEvent event) const;
  // As a call on the session emits on its caller's thread.
  void emit_control(std::size_t index, providers::ThreadEvent event) const;
  // Releases the session's sink: its queue closes once the worker took what was in it.
  void close(std::size_t index);
  void close_all();

 private:
  mutable std::mutex mutex_;
  std::optional<providers::ProviderCallError> failure_;
  providers::ProviderCapabilities capabilities_;
  std::vector<providers::ThreadEvent> on_start_;
  std::function<void()> start_hook_;
  mutable std::vector<providers::StartSessionRequest> requests_;
  mutable std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  mutable std::vector<std::shared_ptr<providers::EventSink>> sinks_;
};

// Starts worker threads as the platform does and counts those that have finished, so a test can
// wait for a worker to end instead of guessing.
class WorkerWatch {
 public:
  [[nodiscard]] threads::WorkerSpawner spawner();
  // Blocks until this many workers have finished (120 s at most); false on time-out.
  bool wait_finished(int count);
  // Blocks until every worker started so far has finished (120 s at most); false on time-out.
  bool wait_all_finished();
  [[nodiscard]] std::vector<std::string> names() const;
  // The next spawns fail as when the system refuses a thread.
  void refuse(bool refuse);
  // While held (up to 120 s), spawned workers wait to run, as on a machine that schedules a new
  // thread late.
  void hold(bool hold);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    bool refuse = false;
    bool held = false;
    std::vector<std::string> names;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Counts the commits of the core's connection and, for every published event, checks from a second
// connection that its row is already committed.
class TransactionProbe {
 public:
  explicit TransactionProbe(core::CoreRuntime& core);
  ~TransactionProbe();
  TransactionProbe(const TransactionProbe&) = delete;
  TransactionProbe& operator=(const TransactionProbe&) = delete;

  [[nodiscard]] int commits() const;
  // The types of the events published so far, in order.
  [[nodiscard]] std::vector<std::string> published() const;
  // Published events whose row a second connection could not see at the time.
  [[nodiscard]] int unseen() const;
  void reset();
  // Blocks until an event of this type was published since the last reset (20 s at most).
  bool wait_for(const std::string& type, int count = 1);

 private:
  core::CoreRuntime& core_;
  core::Connection reader_;
  std::uint64_t subscriber_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> published_;
  int unseen_ = 0;
  int commits_ = 0;
  friend int probe_commit_hook(void*);
};

// Counts the write transactions the core's connection begins (each attempt of a write begins
// one), so a test can wait for a write that is being tried again; or the statements it starts
// that begin with another text.
class WriteAttempts {
 public:
  explicit WriteAttempts(core::CoreRuntime& core, std::string statement = "BEGIN");
  ~WriteAttempts();
  WriteAttempts(const WriteAttempts&) = delete;
  WriteAttempts& operator=(const WriteAttempts&) = delete;
  // Blocks until this many attempts were begun (20 s at most); false on time-out.
  bool wait(int count);

 private:
  friend int count_attempt(unsigned, void*, void*, void*);
  core::CoreRuntime& core_;
  std::string statement_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Another program's connection holding the database in an exclusive transaction until released.
class DatabaseHold {
 public:
  explicit DatabaseHold(const std::filesystem::path& database);
  ~DatabaseHold() { release(); }
  DatabaseHold(const DatabaseHold&) = delete;
  DatabaseHold& operator=(const DatabaseHold&) = delete;
  void release();

 private:
  sqlite3* db_ = nullptr;
};

class ThreadBed {
 public:
  ThreadBed();
  // On an existing data folder (a new one when it does not exist), for runs that follow each other.
  explicit ThreadBed(const std::filesystem::path& data_dir);
  ~ThreadBed();

  TempDir dir;
  std::shared_ptr<core::CoreRuntime> core;
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
  std::shared_ptr<threads::ProviderMap> providers = std::make_shared<threads::ProviderMap>();
  std::shared_ptr<threads::ThreadRuntime> runtime;
  std::string workspace_id;
  std::filesystem::path workspace_root;

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  WorkerWatch workers;

  // The provider's entry as the runtime's provider map holds it.
  [[nodiscard]] threads::ProviderEntry entry() const;
  // A new thread in this workspace, stored with the given status; gives its id.
  std::string add_thread(core::ThreadStatus status = core::ThreadStatus::Starting, std::string name = "Thread");
  // A message of the thread; gives its id.
  std::string add_message(const std::string& thread_id, core::MessageRole role, std::string content = "text");
  std::string add_tool_call(const std::string& thread_id, threads::ToolCallStatus status);
  void add_file(const std::string& thread_id, const std::string& path, const std::string& change);
  // Runs SQL under the connection lock; fails the test on error.
  void exec(const std::string& sql);
  [[nodiscard]] std::string text(const std::string& sql);
  [[nodiscard]] std::int64_t number(const std::string& sql);
  [[nodiscard]] threads::ThreadRecord record(const std::string& thread_id);
};

// A thread with a live scripted session in its handle; its events are applied directly, as its
// worker would, and the text streamed to it is kept.
struct LiveThread {
  ThreadBed& bed;
  std::string id;
  std::shared_ptr<threads::ThreadHandle> handle;
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::vector<providers::ThreadEvent> streamed;

  explicit LiveThread(ThreadBed& bed, core::ThreadStatus status = core::ThreadStatus::Active);
  core::Status apply(providers::ThreadEvent event);
  void apply_ok(providers::ThreadEvent event);

  template <typename F>
  auto with_state(F f) {
    auto guard = handle->lock();
    return f(handle->state());
  }
  // " WHERE thread_id = '<id>'"
  [[nodiscard]] std::string where() const { return " WHERE thread_id = '" + id + "'"; }
};

}  // namespace zephalt::testing
