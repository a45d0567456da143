/*
 * Turns page calls into workspace operations on the core and gives the results back as JSON. The
 * handlers take the core from AppState and stop at the first failed step, whose error becomes the
 * command's answer. A folder picked in the dialog passes through chosen_location_path before the
 * core opens it. The order of steps inside a handler decides which error the page sees when
 * several apply.
 */
#include "zephalt/desktop/workspace_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zephalt/base/text.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::desktop {

namespace {

using core::ErrorKind;
using core::Result;
using core::ZepError;

// The page gets the fixed code and message; the specific reason travels as the cause.
ZepError unsupported_folder_error(std::string reason) {
  return ZepError(ErrorKind::Validation, "unsupported_folder", "Zephalt can't open that location.")
      .with_cause(core::TextCause(std::move(reason)));
}

// Handed to logged as the conversion for a picker failure, so the picker's own error becomes the
// cause beneath a general "task_failed".
ZepError task_failed_error(ZepError cause) {
  return ZepError(ErrorKind::Internal, "task_failed", "Zephalt couldn't complete that request.")
      .with_cause(std::move(cause));
}

}  // namespace

Result<std::filesystem::path> chosen_location_path(const ChosenLocation& location) {
  if (location.form == ChosenLocation::Form::Path) return std::filesystem::path(location.value);
  // Any form other than Path is read as a file URL, and a URL that can't be turned into a path
  // ends as "unsupported_folder".
  auto path = core::file_url_path(location.value);
  if (!path) return core::fail(unsupported_folder_error(std::move(path).error()));
  return std::filesystem::path(std::move(*path));
}

CommandResult workspace_list(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  const auto workspaces = ZEP_TRY(logged("workspace_list", core::list_workspaces(*core)));
  // Starts as an array so that having no workspaces answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& workspace : workspaces) out.push_back(workspace.to_json());
  return out;
}

CommandResult workspace_active(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  const auto active = ZEP_TRY(logged("workspace_active", core::active_workspace(*core)));
  // Having no active workspace is a success answered with null.
  return active ? active->to_json() : nlohmann::ordered_json(nullptr);
}

CommandResult workspace_activate(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "workspace_activate";
  // Read before the core is asked for, so a bad workspaceId gets the argument error even when
  // there is no core.
  const auto id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  const auto core = ZEP_TRY(state.core());
  return ZEP_TRY(logged(kName, core::activate_workspace(*core, id))).to_json();
}

CommandResult workspace_open_dialog(AppState& state, FolderPicker& picker, const CommandCall& call) {
  constexpr std::string_view kName = "workspace_open_dialog";
  // Must come before the picker: without a core the command ends here and no dialog is shown.
  const auto core = ZEP_TRY(state.core());
  FolderPickerOptions options;
  options.title = std::string(kOpenFolderTitle);
  options.parent = call.window;
  const auto chosen = ZEP_TRY(logged(kName, picker.choose_folder(options), task_failed_error));
  // No folder was chosen: the answer is null and no workspace is opened.
  if (!chosen) return nlohmann::ordered_json(nullptr);
  const auto path = ZEP_TRY(logged(kName, chosen_location_path(*chosen)));
  return ZEP_TRY(logged(kName, core::open_workspace(*core, path))).to_json();
}

CommandResult workspace_remove(AppState& state, ThreadRuntimeState& threads, const CommandCall& call) {
  constexpr std::string_view kName = "workspace_remove";
  const auto id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  // Skipped while the thread runtime is not running; a live thread is answered without a log record.
  if (threads.runtime) {
    if (auto idle = core::require_no_live_threads(*threads.runtime, id); !idle) {
      // The expected refusal is recognised by its code, taken from a fresh threads_running_error
      // so the string isn't repeated here. Any other failure of the check is logged, and it also
      // stops the removal.
      if (idle.error().code() == core::threads_running_error().code()) return std::unexpected(unlogged(idle.error()));
      return std::unexpected(log_command_failure(kName, std::move(idle).error()));
    }
  }
  const auto core = ZEP_TRY(state.core());
  ZEP_TRY(logged(kName, core::remove_workspace(*core, id)));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace zephalt::desktop
