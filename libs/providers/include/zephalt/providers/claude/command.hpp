#pragma once
// The command line a Claude Code session starts with, and the lines written to its standard input.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/providers/session.hpp"

namespace zephalt::providers::claude {

struct SessionCommandLine {
  std::vector<std::string> args;  // after the program
  std::string session_id;         // the id the session starts or resumes with
};

// Checks the request in this order: the working folder (absolute and an existing folder), the
// model, the resumed session id; then builds the arguments. A new conversation gets
// `new_session_id` (a fresh version-4 id from the caller).
[[nodiscard]] std::expected<SessionCommandLine, SessionRequestError> claude_session_command(
    const StartSessionRequest& request, std::string new_session_id);

// Why a message can't be sent (empty or only white space; over 1 MiB), or nothing.
[[nodiscard]] std::optional<ProviderCallError> check_message_text(std::string_view text);

// One user message, as a compact line without the line feed; members in byte order of their keys.
[[nodiscard]] std::string claude_user_message_line(std::string_view text);
// The request that asks the tool to abandon its current turn.
[[nodiscard]] std::string claude_interrupt_request_line(std::string_view request_id);

}  // namespace zephalt::providers::claude
