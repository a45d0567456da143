#pragma once
// Workspaces: folders the user opened. The `workspaces` table, the record every reader sees, the
// check that decides whether a folder may become a workspace, opening a folder (find or create its
// record and make it the active workspace) and removing a workspace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::core {

class CoreRuntime;
class ThreadRuntime;

inline constexpr std::string_view kWorkspaceColumns =
    "id, name, root_path, created_at, last_opened_at, active_terminal_id";

struct Workspace {
  std::string id;
  std::string name;
  std::string root_path;
  std::string display_path;  // computed at every read
  std::string created_at;
  std::string last_opened_at;
  std::optional<std::string> active_terminal_id;
  bool available = false;  // the root names an existing folder; computed at every read

  // {"id", "name", "rootPath", "displayPath", "createdAt", "lastOpenedAt", "activeTerminalId"
  // (null when none), "available"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// Maps a row of the column list above; computes the display path and availability.
[[nodiscard]] Result<Workspace> workspace_from_row(const Row& row);

// The path as shown to the user: "~" and the rest for a path inside the home folder, "~" alone for
// the home folder itself, otherwise the path unchanged.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// Every stored workspace, most recently opened first. Takes the connection lock itself.
[[nodiscard]] Result<std::vector<Workspace>> list_workspaces(CoreRuntime& core);

// The workspace with this id, or none (the caller holds the connection lock; the id is not checked).
[[nodiscard]] Result<std::optional<Workspace>> get_workspace(Connection& conn, std::string_view id);

// The canonical folder a chosen path stands for, in exactly the form open_workspace stores.
// Errors: "folder_not_found" and "not_a_folder" (Filesystem), "folder_too_broad" (Validation).
[[nodiscard]] Result<std::filesystem::path> validate_workspace_folder(const std::filesystem::path& path);

// Finds or creates the workspace of a folder, makes it active and records "workspace.created" or
// "workspace.opened". Blocking; takes the connection lock itself.
[[nodiscard]] Result<Workspace> open_workspace(CoreRuntime& core, const std::filesystem::path& chosen);

// The workspace whose id app_meta keeps as the active one; none when no id is kept or its row is
// gone (a stale id is neither reported nor cleared). Takes the connection lock itself.
[[nodiscard]] Result<std::optional<Workspace>> active_workspace(CoreRuntime& core);

// Makes a known workspace the active one and updates its last-opened time; records
// "workspace.opened" only when the active workspace changes. Takes the connection lock itself.
// Errors: "invalid_id", "not_found".
[[nodiscard]] Result<Workspace> activate_workspace(CoreRuntime& core, std::string_view id);

// Refuses with threads_running_error() while a thread of the workspace that is not archived is
// still live (any status but completed, failed, interrupted or offline); the thread runtime's list
// errors as they come ("invalid_workspace_id" for an id that is not an identifier).
[[nodiscard]] Status require_no_live_threads(ThreadRuntime& threads, std::string_view workspace_id);

// The ids of the workspace's terminal rows, in row order (the caller holds the connection lock).
[[nodiscard]] Result<std::vector<std::string>> workspace_terminal_ids(Connection& conn, std::string_view workspace_id);

// Deletes a workspace that has no running terminal, with its terminal rows, and records
// "workspace.removed". Errors: "invalid_id", "not_found", "terminals_running".
[[nodiscard]] Status remove_workspace(CoreRuntime& core, std::string_view id);

// Path text helpers of the folder check.
[[nodiscard]] std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);
// The path's components as texts. File names on this platform are case-sensitive, so the texts are
// kept as written (no case folding): /home/Bob and /home/bob are different folders.
[[nodiscard]] std::vector<std::string> folded_components(const std::filesystem::path& path);
[[nodiscard]] bool components_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

// "That workspace no longer exists." (Validation, "not_found").
[[nodiscard]] ZepError workspace_not_found_error();
// "Stop this workspace's threads before removing it." (Validation, "threads_running").
[[nodiscard]] ZepError threads_running_error();

}  // namespace zephalt::core
