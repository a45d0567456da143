#include "zephalt/desktop/workspace_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core_access.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/ids.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/core/time.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::desktop {

namespace {

using core::ErrorKind;
using core::Result;
using core::ZepError;

constexpr std::string_view kActiveWorkspaceKey = "active_workspace_id";

ZepError unsupported_folder_error(std::string reason) {
  return ZepError(ErrorKind::Validation, "unsupported_folder", "Zephalt can't open that location.")
      .with_cause(core::TextCause(std::move(reason)));
}

ZepError threads_running_error() {
  return ZepError(ErrorKind::Validation, "threads_running", "Stop this workspace's threads before removing it.");
}

ZepError task_failed_error(ZepError cause) {
  return ZepError(ErrorKind::Internal, "task_failed", "Zephalt couldn't complete that request.")
      .with_cause(std::move(cause));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A thread in one of these states no longer runs anything.
bool thread_has_ended(core::ThreadStatus status) {
  using core::ThreadStatus;
  return status == ThreadStatus::Completed || status == ThreadStatus::Failed || status == ThreadStatus::Interrupted ||
         status == ThreadStatus::Offline;
}

}  // namespace

Result<std::filesystem::path> chosen_location_path(const ChosenLocation& location) {
  if (location.form == ChosenLocation::Form::Path) return std::filesystem::path(location.value);
  std::string_view url = location.value;
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    return core::fail(unsupported_folder_error("not a file URL"));
  }
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return core::fail(unsupported_folder_error("the file URL has no path"));
  const std::string_view host = url.substr(0, slash);
  if (!host.empty() && host != "localhost") return core::fail(unsupported_folder_error("the file URL names another host"));
  std::string_view encoded = url.substr(slash);
  if (const auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    const int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    const int low = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
    if (high < 0 || low < 0) return core::fail(unsupported_folder_error("the file URL has a bad escape"));
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return core::fail(unsupported_folder_error("the file URL holds a NUL byte"));
    path += byte;
    i += 2;
  }
  return std::filesystem::path(path);
}

CommandResult workspace_list(AppState& state, const CommandCall& /*call*/) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  auto workspaces = core::list_workspaces(**core);
  if (!workspaces) return std::unexpected(log_command_failure("workspace_list", std::move(workspaces).error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& workspace : *workspaces) out.push_back(workspace.to_json());
  return out;
}

CommandResult workspace_active(AppState& state, const CommandCall& /*call*/) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  auto active = with_connection(**core, [](core::Connection& conn) -> Result<std::optional<core::Workspace>> {
    auto id = ZEP_TRY(core::app_meta_get(conn, kActiveWorkspaceKey));
    if (!id) return std::nullopt;
    return core::get_workspace(conn, *id);
  });
  if (!active) return std::unexpected(log_command_failure("workspace_active", std::move(active).error()));
  return *active ? (*active)->to_json() : nlohmann::ordered_json(nullptr);
}

CommandResult workspace_activate(AppState& state, const CommandCall& call) {
  auto id = string_command_arg(call, "workspace_activate", "workspaceId");
  if (!id) return std::unexpected(std::move(id).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  core::CoreRuntime& runtime = **core;
  auto activated = [&]() -> Result<core::Workspace> {
    ZEP_TRY(core::require_valid_id(*id));
    core::DbLock db = runtime.lock_db();
    return core::events::write_transaction(*db, runtime.events(), [&](core::events::EventBatch& batch)
                                               -> Result<core::Workspace> {
      core::Connection& conn = batch.connection();
      const auto previous = ZEP_TRY(core::app_meta_get(conn, kActiveWorkspaceKey));
      const auto changed =
          ZEP_TRY(conn.execute("UPDATE workspaces SET last_opened_at = ?1 WHERE id = ?2", {core::now_timestamp(), *id}));
      if (changed == 0) return core::fail(core::workspace_not_found_error());
      ZEP_TRY(core::app_meta_set(conn, kActiveWorkspaceKey, *id));
      auto record = ZEP_TRY(core::get_workspace(conn, *id));
      if (!record) return core::fail(core::workspace_not_found_error());
      if (!previous || *previous != *id) {
        ZEP_TRY(batch.append_for_workspace(*id, core::events::WorkspaceOpened{record->id, record->name}));
      }
      return std::move(*record);
    });
  }();
  if (!activated) return std::unexpected(log_command_failure("workspace_activate", std::move(activated).error()));
  return activated->to_json();
}

CommandResult workspace_open_dialog(AppState& state, FolderPicker& picker, const CommandCall& call) {
  constexpr std::string_view kName = "workspace_open_dialog";
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  FolderPickerOptions options;
  options.title = std::string(kOpenFolderTitle);
  options.parent = call.window;
  auto chosen = picker.choose_folder(options);
  if (!chosen) return std::unexpected(log_command_failure(kName, task_failed_error(std::move(chosen).error())));
  if (!*chosen) return nlohmann::ordered_json(nullptr);
  auto path = chosen_location_path(**chosen);
  if (!path) return std::unexpected(log_command_failure(kName, std::move(path).error()));
  auto opened = core::open_workspace(**core, *path);
  if (!opened) return std::unexpected(log_command_failure(kName, std::move(opened).error()));
  return opened->to_json();
}

CommandResult workspace_remove(AppState& state, ThreadRuntimeState& threads, const CommandCall& call) {
  constexpr std::string_view kName = "workspace_remove";
  auto id = string_command_arg(call, kName, "workspaceId");
  if (!id) return std::unexpected(std::move(id).error());
  if (threads.runtime) {
    auto listed = threads.runtime->list(std::string_view(*id), /*include_archived=*/false);
    if (!listed) return std::unexpected(log_command_failure(kName, std::move(listed).error()));
    for (const auto& thread : *listed) {
      if (!thread_has_ended(thread.status)) return std::unexpected(unlogged(threads_running_error()));
    }
  }
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  if (auto removed = core::remove_workspace(**core, *id); !removed) {
    return std::unexpected(log_command_failure(kName, std::move(removed).error()));
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace zephalt::desktop
