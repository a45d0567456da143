#pragma once
// Fakes of the session seam for the tests of the libraries above: a sink that records the events
// it is given, a session that records the calls made on it, and a provider that hands out such
// sessions and keeps each start's request and sink so a test can emit events as the agent would.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/providers/provider.hpp"

namespace zephalt::testing {

class RecordingSink final : public providers::EventSink {
 public:
  void emit(providers::ThreadEvent event) override;
  [[nodiscard]] std::vector<providers::ThreadEvent> events() const;
  // Waits (up to 20 seconds) until at least `count` events arrived; true when they did.
  bool wait_for(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<providers::ThreadEvent> events_;
};

class FakeSession final : public providers::ProviderSession {
 public:
  struct Calls {
    std::vector<std::string> sent;
    int interrupts = 0;
    int stops = 0;
    std::vector<std::pair<std::string, core::ApprovalDecision>> approvals;
  };

  explicit FakeSession(std::optional<std::string> session_id = std::nullopt) : session_id_(std::move(session_id)) {}

  [[nodiscard]] std::optional<std::string> session_id() const override;
  [[nodiscard]] providers::CallResult<void> send(std::string text) override;
  [[nodiscard]] providers::CallResult<providers::InterruptOutcome> interrupt() override;
  [[nodiscard]] providers::CallResult<void> stop() override;
  [[nodiscard]] providers::CallResult<void> respond_approval(std::string request_id,
                                                             core::ApprovalDecision decision) override;

  // The error every later call answers (none: success).
  void fail_with(std::optional<providers::ProviderCallError> error);
  void set_session_id(std::optional<std::string> id);
  [[nodiscard]] Calls calls() const;

 private:
  [[nodiscard]] providers::CallResult<void> answer() const;
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  std::optional<providers::ProviderCallError> failure_;
  Calls calls_;
};

class FakeProvider final : public providers::AgentProvider {
 public:
  struct Start {
    providers::StartSessionRequest request;
    std::shared_ptr<providers::EventSink> sink;
    std::shared_ptr<FakeSession> session;
  };

  FakeProvider(std::string id, std::string display_name) : id_(std::move(id)), display_name_(std::move(display_name)) {}

  [[nodiscard]] std::string id() const override { return id_; }
  [[nodiscard]] std::string display_name() const override { return display_name_; }
  [[nodiscard]] providers::ProviderDetection detect() const override;
  [[nodiscard]] providers::ProviderCapabilities capabilities() const override { return {}; }
  [[nodiscard]] providers::CallResult<std::shared_ptr<providers::ProviderSession>> start_session(
      providers::StartSessionRequest request, std::shared_ptr<providers::EventSink> sink) const override;

  // The error every later start answers (none: a new FakeSession).
  void fail_starts_with(std::optional<providers::ProviderCallError> error);
  [[nodiscard]] std::vector<Start> starts() const;

 private:
  std::string id_;
  std::string display_name_;
  mutable std::mutex mutex_;
  std::optional<providers::ProviderCallError> start_failure_;
  mutable std::vector<Start> starts_;
};

}  // namespace zephalt::testing
