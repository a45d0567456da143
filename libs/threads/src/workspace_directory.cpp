/*
 * Tells which workspaces can be used and which folder a thread works in, from the core's list of
 * workspaces, read anew on each call. The listing goes by the stored availability flag, while the
 * lookup for one thread checks the folder itself.
 */
#include "zephalt/threads/workspace_directory.hpp"

#include "zephalt/core/runtime.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::threads {

using core::ErrorKind;
using core::ZepError;

namespace {

ZepError workspace_unavailable() {
  return ZepError(ErrorKind::Filesystem, "workspace_unavailable",
                  "This workspace's folder can't be found. It may have been moved or deleted.");
}

}  // namespace

core::Result<std::vector<WorkspaceRef>> CoreWorkspaceDirectory::list_workspaces() {
  const auto all = ZEP_TRY(core::list_workspaces(*core_));
  std::vector<WorkspaceRef> refs;
  for (const auto& workspace : all) {
    if (workspace.available) refs.push_back({workspace.id, workspace.name, workspace.root_path});
  }
  return refs;
}

core::Result<WorkspaceRef> CoreWorkspaceDirectory::thread_workspace(std::string_view workspace_id) {
  const auto all = ZEP_TRY(core::list_workspaces(*core_));
  const core::Workspace* found = nullptr;
  for (const auto& workspace : all) {
    if (workspace.id == workspace_id) found = &workspace;
  }
  if (found == nullptr) {
    return core::fail(ZepError(ErrorKind::Filesystem, "workspace_not_found",
                               "That workspace isn't available. It may have been removed from Zephalt."));
  }
  const std::filesystem::path stored(found->root_path);
  // The folder is validated at the time of the call, and the validator's own error is kept as the
  // source of the one shown.
  auto checked = core::validate_workspace_folder(stored);
  if (!checked) return core::fail(workspace_unavailable().with_source(std::make_shared<ZepError>(checked.error())));
  // A folder that validates to a path other than the recorded one counts as unavailable too, so a
  // thread isn't handed a different folder.
  if (!core::components_equal(core::folded_components(*checked), core::folded_components(stored))) {
    return core::fail(workspace_unavailable());
  }
  return WorkspaceRef{found->id, found->name, *checked};
}

}  // namespace zephalt::threads
