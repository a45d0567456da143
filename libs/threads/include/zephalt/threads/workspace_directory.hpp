#pragma once
// How the thread runtime finds workspaces: the list of usable ones and the resolution of one
// thread's workspace, whose folder is checked again at every use.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::threads {

struct WorkspaceRef {
  std::string id;
  std::string name;
  std::filesystem::path root;

  friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

class WorkspaceDirectory {
 public:
  virtual ~WorkspaceDirectory() = default;
  // The workspaces whose folder is available, most recently opened first.
  [[nodiscard]] virtual core::Result<std::vector<WorkspaceRef>> list_workspaces() = 0;
  // The workspace with this id and its checked folder. "workspace_not_found" when no workspace has
  // the id, "workspace_unavailable" when its folder fails the check or is no longer the stored one.
  [[nodiscard]] virtual core::Result<WorkspaceRef> thread_workspace(std::string_view workspace_id) = 0;
};

// The directory over the core's `workspaces` table. Its reads take the connection lock, so callers
// must not hold it.
class CoreWorkspaceDirectory final : public WorkspaceDirectory {
 public:
  explicit CoreWorkspaceDirectory(std::shared_ptr<core::CoreRuntime> core) : core_(std::move(core)) {}
  [[nodiscard]] core::Result<std::vector<WorkspaceRef>> list_workspaces() override;
  [[nodiscard]] core::Result<WorkspaceRef> thread_workspace(std::string_view workspace_id) override;

 private:
  std::shared_ptr<core::CoreRuntime> core_;
};

}  // namespace zephalt::threads
