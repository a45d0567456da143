/*
 * Stands in for a provider, its sessions and its event sink, so tests can run without an agent. A
 * successful start creates a FakeSession and keeps it with the request and sink; the test fetches
 * these through starts(), emits events into the sink and reads the calls made on the session. Each
 * object has its own mutex, and the getters for recorded data return copies.
 */
#include "support/fake_provider.hpp"

#include <chrono>

namespace zephalt::testing {

using providers::CallResult;

void RecordingSink::emit(providers::ThreadEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  arrived_.notify_all();
}

std::vector<providers::ThreadEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingSink::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(120), [&] { return events_.size() >= count; });
}

std::optional<std::string> FakeSession::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

// Reads failure_ without locking, so the caller must already hold mutex_; taking it again here
// would deadlock.
CallResult<void> FakeSession::answer() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

CallResult<void> FakeSession::send(std::string text) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so a call that fails still shows up in calls().
  calls_.sent.push_back(std::move(text));
  return answer();
}

CallResult<providers::InterruptOutcome> FakeSession::interrupt() {
  std::lock_guard lock(mutex_);
  ++calls_.interrupts;
  // Repeats the check from answer(), because success here has to carry an outcome.
  if (failure_) return std::unexpected(*failure_);
  return providers::InterruptOutcome::TurnInterrupted;
}

CallResult<void> FakeSession::stop() {
  std::lock_guard lock(mutex_);
  ++calls_.stops;
  return answer();
}

CallResult<void> FakeSession::respond_approval(std::string request_id, core::ApprovalDecision decision) {
  std::lock_guard lock(mutex_);
  calls_.approvals.emplace_back(std::move(request_id), decision);
  return answer();
}

void FakeSession::fail_with(std::optional<providers::ProviderCallError> error) {
  std::lock_guard lock(mutex_);
  // Stays in force for every later call until it is set to none.
  failure_ = std::move(error);
}

void FakeSession::set_session_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  session_id_ = std::move(id);
}

FakeSession::Calls FakeSession::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

providers::ProviderDetection FakeProvider::detect() const {
  providers::ProviderDetection detection;
  detection.provider_id = id_;
  detection.display_name = display_name_;
  detection.state = providers::DetectionState::Installed;
  detection.auth = providers::AuthState::Authenticated;
  detection.checked_at = "1970-01-01T00:00:00.000Z";
  return detection;
}

CallResult<std::shared_ptr<providers::ProviderSession>> FakeProvider::start_session(
    providers::StartSessionRequest request, std::shared_ptr<providers::EventSink> sink) const {
  std::lock_guard lock(mutex_);
  // A refused start returns before anything is recorded, so starts() lists only the successful
  // ones.
  if (start_failure_) return std::unexpected(*start_failure_);
  // Copies the resume id out of the request, so it has to come before the move on the next line. A
  // resumed session therefore reports that id at once.
  auto session = std::make_shared<FakeSession>(request.resume_session_id);
  // The session is shared with the caller, so a test can change its failure or id while the code
  // under test is using it.
  starts_.push_back(Start{std::move(request), std::move(sink), session});
  return session;
}

void FakeProvider::fail_starts_with(std::optional<providers::ProviderCallError> error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

std::vector<FakeProvider::Start> FakeProvider::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace zephalt::testing
