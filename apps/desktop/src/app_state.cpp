/*
 * Guards access to the core behind a fixed order of checks: the kept start-up error, then a
 * database failure of the running core, then a missing core. core() builds on failure() and
 * require_permissions() on core(), so the same cause gives the same error through each.
 */
#include "zephalt/desktop/app_state.hpp"

#include "zephalt/core/db.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::desktop {

AppPaths AppPaths::in(const std::filesystem::path& data_dir) {
  return AppPaths{data_dir, data_dir / "zephalt.db", data_dir / "logs", data_dir / "backups"};
}

core::IpcError core_unavailable_error() {
  return core::IpcError{core::ErrorKind::Internal, "core_unavailable", "Zephalt's runtime is not available.", false};
}

std::optional<core::IpcError> AppState::failure() const {
  if (startup_error) return startup_error;
  if (runtime) {
    // The same error as a damaged file met during start-up; a file moved away answers alike.
    if (auto failed = runtime->database_failure()) return core::IpcError::from_error(*failed);
  }
  // Empty does not prove that a core exists: with neither error nor runtime, core() still answers
  // "core_unavailable".
  return std::nullopt;
}

std::expected<std::shared_ptr<core::CoreRuntime>, core::IpcError> AppState::core() const {
  if (auto failed = failure()) return std::unexpected(std::move(*failed));
  if (runtime) return runtime;
  return std::unexpected(core_unavailable_error());
}

std::expected<PermissionAccess, core::IpcError> AppState::require_permissions() const {
  auto runtime = core();
  if (!runtime) return std::unexpected(std::move(runtime).error());
  // Checked after the core, so an earlier failure is reported instead of the absent engine.
  if (!permissions) {
    return std::unexpected(core::IpcError{core::ErrorKind::Internal, "permissions_unavailable",
                                          "Zephalt's permission engine isn't available.", false});
  }
  return PermissionAccess{std::move(*runtime), permissions};
}

}  // namespace zephalt::desktop
