#pragma once
// The diagnostics view: the report (worker pool) and showing the data and log folders.

#include <filesystem>
#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/folder_opener.hpp"

namespace zephalt::desktop {

// No arguments; answers {generatedAt, app, os, uptimeMs, startedAt, database, secureStore, paths}.
// Path values are redacted and a path inside the home folder is written "~/...".
[[nodiscard]] CommandResult diagnostics_get(AppState& state, const CommandCall& call);

// No arguments; show the data folder or the log folder of the application state (also without a
// core). Errors: "folder_unavailable", "open_folder_failed" (both logged).
[[nodiscard]] CommandResult diagnostics_open_data_dir(AppState& state, FolderOpener& opener, const CommandCall& call);
[[nodiscard]] CommandResult diagnostics_open_log_dir(AppState& state, FolderOpener& opener, const CommandCall& call);

// Creates the folder when missing, then reveals it; answers null.
[[nodiscard]] CommandResult open_folder(FolderOpener& opener, const std::filesystem::path& folder,
                                        std::string_view command);

}  // namespace zephalt::desktop
