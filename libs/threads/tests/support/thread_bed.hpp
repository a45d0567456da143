#pragma once
// A thread runtime on a real core in a temporary data folder, with a scripted permission gate and
// scripted agent sessions standing in for the engine and the agents, plus a probe that watches
// every commit and every publish.

#include <condition_variable>
#include <cstdint>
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
  void set_effect(permissions::Effect effect);
  void fail_open_requests(bool fail);

 private:
  mutable std::mutex mutex_;
  permissions::Effect effect_ = permissions::Effect::Allow;
  bool fail_open_ = false;
  std::vector<std::string> stopped_;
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
  [[nodiscard]] providers::CallResult<void> interrupt() override { return result(); }
  [[nodiscard]] providers::CallResult<void> stop() override { return result(); }
  [[nodiscard]] providers::CallResult<void> respond_approval(std::string request_id,
                                                             core::ApprovalDecision decision) override;

  void refuse_with(std::optional<providers::ProviderCallError> error);
  [[nodiscard]] std::vector<Answer> answers() const;
  [[nodiscard]] std::vector<std::string> sent() const;

 private:
  [[nodiscard]] providers::CallResult<void> result() const;
  mutable std::mutex mutex_;
  std::optional<providers::ProviderCallError> refusal_;
  std::vector<Answer> answers_;
  std::vector<std::string> sent_;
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

class ThreadBed {
 public:
  ThreadBed();
  ~ThreadBed();

  TempDir dir;
  std::shared_ptr<core::CoreRuntime> core;
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
  std::shared_ptr<threads::ProviderMap> providers = std::make_shared<threads::ProviderMap>();
  std::shared_ptr<threads::ThreadRuntime> runtime;
  std::string workspace_id;
  std::filesystem::path workspace_root;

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

}  // namespace zephalt::testing
