#pragma once
// The workspace commands: list, the active workspace, activating one, opening a folder chosen in
// the system's folder picker, and removing one. All run on the worker pool.

#include <filesystem>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/folder_picker.hpp"

namespace zephalt::desktop {

inline constexpr std::string_view kOpenFolderTitle = "Open a project folder";

// None: every workspace, most recently opened first.
[[nodiscard]] CommandResult workspace_list(AppState& state, const CommandCall& call);
// None: the active workspace, or null.
[[nodiscard]] CommandResult workspace_active(AppState& state, const CommandCall& call);
// "workspaceId": the activated workspace with its new last-opened time.
[[nodiscard]] CommandResult workspace_activate(AppState& state, const CommandCall& call);
// None from the page (the caller's window parents the picker): the opened workspace, or null when
// the picker was cancelled.
[[nodiscard]] CommandResult workspace_open_dialog(AppState& state, FolderPicker& picker, const CommandCall& call);
// "workspaceId": null. Refused while a thread of the workspace is still live (checked only when
// the thread runtime is running).
[[nodiscard]] CommandResult workspace_remove(AppState& state, ThreadRuntimeState& threads, const CommandCall& call);

// The file-system path of a chosen location; a URL must be a local file URL.
// Error: Validation "unsupported_folder" "Zephalt can't open that location." with the reason as cause.
[[nodiscard]] core::Result<std::filesystem::path> chosen_location_path(const ChosenLocation& location);

}  // namespace zephalt::desktop
