/*
 * Plugs fixed answers into the interfaces a thread runtime needs, so that a benchmark can run
 * threads without an agent program. Creating a thread leads to start_session, which keeps the
 * event sink and returns a session that does nothing; the benchmark then plays the agent by
 * emitting into that sink. A thread must therefore exist before the sink is used, and none of
 * these types emits an event by itself.
 */
#pragma once
// The stand-ins of the thread benchmarks: an agent whose session takes everything and says nothing
// (the benchmark drives its events through the sink it was given), a gate that allows every
// action, and one workspace.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/ids.hpp"
#include "zephalt/threads/commands.hpp"

namespace zephalt::bench {

class IdleSession final : public providers::ProviderSession {
 public:
  std::optional<std::string> session_id() const override { return std::nullopt; }
  providers::CallResult<void> send(std::string) override { return {}; }
  providers::CallResult<providers::InterruptOutcome> interrupt() override {
    return providers::InterruptOutcome::TurnInterrupted;
  }
  providers::CallResult<void> stop() override { return {}; }
  providers::CallResult<void> respond_approval(std::string, core::ApprovalDecision) override { return {}; }
};

class BenchProvider final : public providers::AgentProvider {
 public:
  std::string id() const override { return "claude-code"; }
  std::string display_name() const override { return "Claude Code"; }
  providers::ProviderDetection detect() const override { return {}; }
  providers::ProviderCapabilities capabilities() const override { return {}; }
  providers::CallResult<std::shared_ptr<providers::ProviderSession>> start_session(
      providers::StartSessionRequest, std::shared_ptr<providers::EventSink> sink) const override {
    sink_ = std::move(sink);
    return std::make_shared<IdleSession>();
  }
  // Null until start_session has run and replaced by each later start, so it leads to the session
  // started last. It is mutable because start_session is const.
  mutable std::shared_ptr<providers::EventSink> sink_;
};

class AllowGate final : public permissions::PermissionGate {
 public:
  permissions::PolicyDecision evaluate(const permissions::NormalizedAction&, core::PermissionMode) override {
    return {};
  }
  std::expected<permissions::ApprovalView, std::string> open_request(permissions::NormalizedAction,
                                                                     core::PermissionMode,
                                                                     permissions::PolicyDecision) override {
    // A request for approval fails at once, as nobody here would answer it.
    return std::unexpected(std::string("not in this benchmark"));
  }
  void thread_stopped(std::string_view) override {}
};

class OneWorkspace final : public threads::WorkspaceDirectory {
 public:
  core::Result<std::vector<threads::WorkspaceRef>> list_workspaces() override {
    return std::vector<threads::WorkspaceRef>{workspace};
  }
  core::Result<threads::WorkspaceRef> thread_workspace(std::string_view) override { return workspace; }
  // The id is new for each object, so a caller that needs it reads it from here. Whatever thread
  // id is asked for, the answer is this workspace.
  threads::WorkspaceRef workspace{core::new_id(), "bench", "/w/bench"};
};

}  // namespace zephalt::bench
