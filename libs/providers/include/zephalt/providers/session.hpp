#pragma once
// The seam between the thread runtime and an agent adapter: what a session start receives, the
// handle of a running session, the sink its events go to, and the errors of these calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zephalt/base/error.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/events.hpp"

namespace zephalt::providers {

// What AgentProvider::start_session receives besides the sink; owned by the adapter once handed over.
struct StartSessionRequest {
  std::string thread_id;
  std::string workspace_id;
  std::string working_folder;                    // the workspace's root folder
  std::optional<std::string> model;              // absent: the agent's own default
  std::optional<std::string> resume_session_id;  // absent: a new conversation
  std::optional<std::string> provider_option;    // adapters that know no option refuse a request carrying one
  core::PermissionMode permission_mode = core::PermissionMode::Approve;

  friend bool operator==(const StartSessionRequest&, const StartSessionRequest&) = default;
};

enum class ProviderCallErrorKind : std::uint8_t {
  NotInstalled,
  NotAuthenticated,
  Unsupported,
  SessionEnded,
  StartFailed,  // carries a detail
  Io,           // carries a detail
  Protocol,     // carries a detail
};

// The error of a provider call. The detail reaches the display text (logs and error causes), never
// the user message.
class ProviderCallError final : public core::KindCause<ProviderCallErrorKind> {
 public:
  [[nodiscard]] static ProviderCallError not_installed() {
    return ProviderCallError(ProviderCallErrorKind::NotInstalled, {});
  }
  [[nodiscard]] static ProviderCallError not_authenticated() {
    return ProviderCallError(ProviderCallErrorKind::NotAuthenticated, {});
  }
  [[nodiscard]] static ProviderCallError unsupported() {
    return ProviderCallError(ProviderCallErrorKind::Unsupported, {});
  }
  [[nodiscard]] static ProviderCallError session_ended() {
    return ProviderCallError(ProviderCallErrorKind::SessionEnded, {});
  }
  [[nodiscard]] static ProviderCallError start_failed(std::string detail) {
    return ProviderCallError(ProviderCallErrorKind::StartFailed, std::move(detail));
  }
  [[nodiscard]] static ProviderCallError io(std::string detail) {
    return ProviderCallError(ProviderCallErrorKind::Io, std::move(detail));
  }
  [[nodiscard]] static ProviderCallError protocol(std::string detail) {
    return ProviderCallError(ProviderCallErrorKind::Protocol, std::move(detail));
  }

  // Empty for the variants without a detail.
  [[nodiscard]] const std::string& detail() const noexcept { return carried_text(); }
  // "provider_not_installed" ... "provider_protocol_error".
  [[nodiscard]] std::string_view code() const noexcept;
  // The log text ("the provider failed to start: " + detail ...).
  [[nodiscard]] std::string display() const override;
  // The code and the sentence for the user, naming the provider by its display name.
  [[nodiscard]] std::pair<std::string, std::string> code_and_message(std::string_view display_name) const;
  // A Provider error with that code and sentence, this error as its cause.
  [[nodiscard]] core::ZepError to_zep_error(std::string_view display_name) const;

 private:
  ProviderCallError(ProviderCallErrorKind kind, std::string detail) : KindCause(kind, std::move(detail)) {}
};

template <typename T>
using CallResult = std::expected<T, ProviderCallError>;

// Why a start request was refused before anything was launched.
enum class SessionRequestError : std::uint8_t { Model, SessionId, WorkingFolder };
[[nodiscard]] std::string_view session_request_error_text(SessionRequestError error) noexcept;

// Implemented by the thread runtime, one per running session. emit never fails; it may wait while
// the thread's worker is behind (its queue is bounded), so a caller holds no lock the worker needs;
// events arrive in the order of the calls; after the runtime stopped listening they are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event of the agent's output: the wait for a worker that is behind reaches the agent's pipe.
  virtual void emit(ThreadEvent event) = 0;
  // An event a call on the session emits on its caller's thread (the outcome of an interrupt): it
  // never waits for the worker, whatever its queue holds, and is not dropped while it listens.
  virtual void emit_control(ThreadEvent event) { emit(std::move(event)); }
};

// What an interrupt did: the turn was abandoned and the conversation goes on, or the agent didn't
// confirm and the session was ended.
enum class InterruptOutcome : std::uint8_t { TurnInterrupted, SessionEnded };

// The handle of one running agent conversation. Shared: every operation may be called from any
// thread, also while another call on the same session is in progress. Releasing the last reference
// ends the session if it still runs.
class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // The provider-side session id known so far.
  [[nodiscard]] virtual std::optional<std::string> session_id() const = 0;
  // Hands one user message to the agent.
  [[nodiscard]] virtual CallResult<void> send(std::string text) = 0;
  // Asks the agent to abandon the current turn and keep the conversation; tells whether the
  // session survived.
  [[nodiscard]] virtual CallResult<InterruptOutcome> interrupt() = 0;
  // Ends the session and its process.
  [[nodiscard]] virtual CallResult<void> stop() = 0;
  // Answers an approval_required event; a denied or expired request is answered with Deny.
  [[nodiscard]] virtual CallResult<void> respond_approval(std::string request_id, core::ApprovalDecision decision) = 0;
};

}  // namespace zephalt::providers
