/*
 * Answers the page's commands for listing, creating, closing and restarting terminals. The
 * handlers read their arguments first, then ask the state for the core, call one core function and
 * turn its result into JSON. Errors from those core calls pass through logged under the command's
 * name before they are returned. The size check is also used by terminal_resize, so starting and
 * resizing a shell obey the same limits.
 */
#include "zephalt/desktop/terminal_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/core/runtime.hpp"

namespace zephalt::desktop {

namespace {

using core::ErrorKind;
using core::ZepError;

nlohmann::ordered_json records_json(const std::vector<core::TerminalRecord>& records) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(record.serialize());
  return out;
}

// "cols" and "rows" of a command that starts a shell, read and then checked.
ArgResult<std::pair<std::uint16_t, std::uint16_t>> shell_size_args(const CommandCall& call, std::string_view command) {
  // Both numbers are read before either is checked, so a missing or malformed row count is
  // reported ahead of a column count that is out of range.
  const auto cols = ZEP_TRY(command_arg_value<std::uint16_t>(call, command, "cols"));
  const auto rows = ZEP_TRY(command_arg_value<std::uint16_t>(call, command, "rows"));
  return ZEP_TRY(check_terminal_size(cols, rows));
}

}  // namespace

// Both limits are inclusive: 2 by 1000 passes, while 1 by 80 and 80 by 1001 fail. The message
// spells the limits out, so it has to change together with the two constants.
std::expected<std::pair<std::uint16_t, std::uint16_t>, core::IpcError> check_terminal_size(std::uint16_t cols,
                                                                                           std::uint16_t rows) {
  auto in_range = [](std::uint16_t n) { return n >= kMinTerminalSize && n <= kMaxTerminalSize; };
  if (!in_range(cols) || !in_range(rows)) {
    return std::unexpected(unlogged(
        ZepError(ErrorKind::Validation, "invalid_size", "Terminal size must be between 2 and 1000 columns and rows.")));
  }
  return std::pair{cols, rows};
}

CommandResult shells_list(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The shells are iterated directly, with no result to unwrap, so a missing core is the one
  // failure handled here.
  for (const auto& shell : core->shells()) {
    nlohmann::ordered_json item;
    to_json(item, shell);
    out.push_back(std::move(item));
  }
  return out;
}

CommandResult terminal_list(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_list";
  const auto workspace_id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  const auto core = ZEP_TRY(state.core());
  return records_json(ZEP_TRY(logged(kName, core::list_terminals(*core, workspace_id))));
}

CommandResult terminals_running(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  return records_json(ZEP_TRY(logged("terminals_running", core::running_terminals(*core))));
}

CommandResult terminal_set_active(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_set_active";
  const auto workspace_id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  const auto terminal_id = ZEP_TRY(string_command_arg(call, kName, "terminalId"));
  const auto core = ZEP_TRY(state.core());
  // Only success or failure matters here, so the page gets null and not a record.
  ZEP_TRY(logged(kName, core::set_active_terminal(*core, workspace_id, terminal_id)));
  return nlohmann::ordered_json(nullptr);
}

CommandResult terminal_create(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_create";
  const auto workspace_id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  // A shell that was not chosen is passed on as an empty optional, which leaves the choice to the
  // core.
  const auto shell_id = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "shellId"));
  // Checked before the core is fetched, so no shell is started with a size outside the limits.
  const auto [cols, rows] = ZEP_TRY(shell_size_args(call, kName));
  const auto core = ZEP_TRY(state.core());
  const auto record = ZEP_TRY(logged(kName, core::create_terminal(*core, workspace_id, shell_id, cols, rows)));
  return record.serialize();
}

// The waiting limit comes from the calling code and not from the page's arguments.
CommandResult terminal_close(AppState& state, const CommandCall& call, CloseWait wait) {
  constexpr std::string_view kName = "terminal_close";
  const auto terminal_id = ZEP_TRY(string_command_arg(call, kName, "terminalId"));
  const auto core = ZEP_TRY(state.core());
  ZEP_TRY(logged(kName, core::close_terminal(*core, terminal_id, wait.limit)));
  return nlohmann::ordered_json(nullptr);
}

CommandResult terminal_restart(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_restart";
  const auto terminal_id = ZEP_TRY(string_command_arg(call, kName, "terminalId"));
  // The page sends the size again for a restart, and it passes the same check as on creation.
  const auto [cols, rows] = ZEP_TRY(shell_size_args(call, kName));
  const auto core = ZEP_TRY(state.core());
  const auto record = ZEP_TRY(logged(kName, core::restart_terminal(*core, terminal_id, cols, rows)));
  return record.serialize();
}

}  // namespace zephalt::desktop
