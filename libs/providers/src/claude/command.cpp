/*
 * Builds what a Claude Code session is fed: the argument list that starts it and the JSON lines
 * written to it afterwards. A start request passes its folder, model and id checks before the
 * first argument is added, so a caller gets either a complete command line or the first failure.
 * The mode arguments and deny rules come from capabilities.cpp and go into the list unchanged.
 * Message text should pass check_message_text() before claude_user_message_line(), which does no
 * checking of its own.
 */
#include "zephalt/providers/claude/command.hpp"
#include "zephalt/base/text.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/providers/claude/capabilities.hpp"
#include "zephalt/providers/claude/normalize.hpp"

namespace zephalt::providers::claude {
namespace {

// The error_code overload makes a failed lookup, such as a missing path, return false instead of
// throwing. A relative path is refused before the disk is touched.
bool is_existing_absolute_folder(const std::string& path) {
  const std::filesystem::path folder(path);
  if (path.empty() || !folder.is_absolute()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

// nlohmann::json keeps object members sorted by key bytes, which is the order the lines need.
std::string compact_line(const nlohmann::json& value) {
  // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so a
  // multi-line message is still one line. The replace handler substitutes invalid UTF-8 instead of
  // throwing. No line end is added here.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<SessionCommandLine, SessionRequestError> claude_session_command(const StartSessionRequest& request,
                                                                              std::string new_session_id) {
  if (!is_existing_absolute_folder(request.working_folder)) return std::unexpected(SessionRequestError::WorkingFolder);
  if (request.model && !is_valid_model_name(*request.model)) return std::unexpected(SessionRequestError::Model);
  // The id to resume wins over the new one, and either must pass the same check.
  std::string session_id = request.resume_session_id ? *request.resume_session_id : std::move(new_session_id);
  if (!core::is_valid_id(session_id)) return std::unexpected(SessionRequestError::SessionId);

  SessionCommandLine line;
  line.args = {"-p",
               "--input-format",
               "stream-json",
               "--output-format",
               "stream-json",
               "--verbose",
               "--include-partial-messages",
               "--permission-prompts",
               "none",
               "--strict-mcp-config"};
  for (std::string& arg : claude_mode_args(request.permission_mode)) line.args.push_back(std::move(arg));
  line.args.emplace_back("--disallowedTools");
  // Each rule is one argument of its own, spaces included. The list is always followed by another
  // option, at the latest --resume or --session-id.
  for (std::string& rule : claude_deny_rules(request.permission_mode)) line.args.push_back(std::move(rule));
  if (request.model) {
    line.args.emplace_back("--model");
    line.args.push_back(*request.model);
  }
  line.args.emplace_back(request.resume_session_id ? "--resume" : "--session-id");
  line.args.push_back(session_id);
  // The id was copied into the arguments just above, so it can be moved only now.
  line.session_id = std::move(session_id);
  return line;
}

std::optional<ProviderCallError> check_message_text(std::string_view text) {
  if (core::trim_white_space_view(text).empty()) return ProviderCallError::io("The message is empty.");
  // The limit counts bytes, not characters: 1,048,576 bytes pass and one more is refused.
  if (text.size() > 1'048'576) return ProviderCallError::io("The message is too long to send.");
  return std::nullopt;
}

std::string claude_user_message_line(std::string_view text) {
  nlohmann::json line;
  line["type"] = "user";
  line["parent_tool_use_id"] = nullptr;
  line["message"] = {{"role", "user"}, {"content", core::to_valid_utf8(text)}};
  return compact_line(line);
}

std::string claude_interrupt_request_line(std::string_view request_id) {
  nlohmann::json line;
  line["type"] = "control_request";
  line["request_id"] = core::to_valid_utf8(request_id);
  // The double braces make an object with one member; a single pair would make an array of two
  // strings.
  line["request"] = {{"subtype", "interrupt"}};
  return compact_line(line);
}

}  // namespace zephalt::providers::claude
