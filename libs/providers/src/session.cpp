/*
 * Turns provider call errors and session request errors into stable codes and readable text. A
 * table indexed by error kind supplies the code and the technical wording, while a switch builds
 * the message that names the provider. The conversion to ZepError combines the code with that
 * message and attaches the original error as its cause.
 */
#include "zephalt/providers/session.hpp"

#include <array>
#include <cstddef>

namespace zephalt::providers {
namespace {

struct CallErrorRow {
  std::string_view code;
  std::string_view display;  // the detail follows when the variant carries one
};

// Rows are looked up by the numeric value of ProviderCallErrorKind with no bounds check, so their
// order and number must match the enum. The texts ending in ": " belong to the kinds listed in
// carries_detail.
constexpr std::array<CallErrorRow, 7> kCallErrors{{
    {"provider_not_installed", "the provider is not installed"},
    {"provider_not_authenticated", "the provider is not signed in"},
    {"provider_unsupported", "the provider does not support this operation"},
    {"provider_session_ended", "the session has ended"},
    {"provider_start_failed", "the provider failed to start: "},
    {"provider_io_failed", "provider I/O failed: "},
    {"provider_protocol_error", "the provider sent output Zephalt could not understand: "},
}};

// Must agree with the table: a kind listed here needs a display text that ends ready for the
// detail.
bool carries_detail(ProviderCallErrorKind kind) noexcept {
  return kind == ProviderCallErrorKind::StartFailed || kind == ProviderCallErrorKind::Io ||
         kind == ProviderCallErrorKind::Protocol;
}

}  // namespace

std::string_view ProviderCallError::code() const noexcept { return kCallErrors[static_cast<std::size_t>(kind())].code; }

// For StartFailed with the detail "no pipe" this gives "the provider failed to start: no pipe";
// kinds without detail return the table text alone.
std::string ProviderCallError::display() const {
  std::string text(kCallErrors[static_cast<std::size_t>(kind())].display);
  if (carries_detail(kind())) text += detail();
  return text;
}

// The detail is left out of these messages; display() is where it appears. For NotAuthenticated
// and "Codex" the message reads "Codex isn't signed in. Sign in with Codex, then resume this
// thread."
std::pair<std::string, std::string> ProviderCallError::code_and_message(std::string_view display_name) const {
  const std::string n(display_name);
  std::string message;
  // There is no default case, so a kind added to the enum needs a case here, or its message stays
  // empty.
  switch (kind()) {
    case ProviderCallErrorKind::NotInstalled:
      message = n + " isn't installed on this computer.";
      break;
    case ProviderCallErrorKind::NotAuthenticated:
      message = n + " isn't signed in. Sign in with " + n + ", then resume this thread.";
      break;
    case ProviderCallErrorKind::Unsupported:
      message = n + " doesn't support that.";
      break;
    case ProviderCallErrorKind::SessionEnded:
      message = "The " + n + " session has ended. Resume the thread to continue.";
      break;
    case ProviderCallErrorKind::StartFailed:
      message = n + " couldn't start. Check that it works in a terminal, then resume this thread.";
      break;
    case ProviderCallErrorKind::Io:
      message = "Zephalt lost contact with " + n + ". Your conversation is saved; resume the thread to continue.";
      break;
    case ProviderCallErrorKind::Protocol:
      message =
          n + " sent output Zephalt couldn't understand. Your conversation is saved; resume the thread to continue.";
      break;
  }
  return {std::string(code()), std::move(message)};
}

// Passing the error itself as the cause keeps the detail that the message omits.
core::ZepError ProviderCallError::to_zep_error(std::string_view display_name) const {
  auto [code_text, message] = code_and_message(display_name);
  return core::ZepError(core::ErrorKind::Provider, code(), std::move(message)).with_cause(*this);
}

// The views refer to string literals, so they stay valid indefinitely. A value outside the listed
// cases gives an empty view.
std::string_view session_request_error_text(SessionRequestError error) noexcept {
  switch (error) {
    case SessionRequestError::Model:
      return "the model name is not valid";
    case SessionRequestError::SessionId:
      return "the session id is not valid";
    case SessionRequestError::WorkingFolder:
      return "the working directory must be an existing absolute folder";
  }
  return {};
}

}  // namespace zephalt::providers
