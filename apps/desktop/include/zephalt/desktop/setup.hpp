#pragma once
// The host's set-up, run once on the main thread before the page can call: the application
// information, the data folder, the log and the crash log, the data-folder lock, the database and
// the core, the provider registry, the permission engine and the thread runtime. A failure of the
// data folder, the lock, the database or the core becomes the kept start-up error; a failure of the
// permission engine or the thread runtime only leaves that service out. Never fails.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "zephalt/base/error.hpp"
#include "zephalt/desktop/app_state.hpp"

namespace zephalt::providers {
class ProviderRegistry;
}
namespace zephalt::permissions {
class ThreadAccessHandle;
}
namespace zephalt::threads {
struct ThreadCommandState;
}

namespace zephalt::desktop {

struct SetupOptions {
  // The data folder; an error when it cannot be located.
  std::function<core::Result<std::filesystem::path>()> resolve_data_dir;
  // Expires what the previous run left pending: the permission engine's first step.
  std::function<core::Status(permissions::PermissionService&)> expire_left_pending;
  // Install the crash log's handlers for the log folder.
  bool install_crash_log = true;
  // Makes the provider registry; none: one over the process's environment with the built-in adapters.
  std::function<std::shared_ptr<providers::ProviderRegistry>()> provider_registry;

  // The application's own: the user's data folder, the permission store's expiry.
  [[nodiscard]] static SetupOptions standard();
};

// The shared services besides AppState.
struct SetupServices {
  std::shared_ptr<providers::ProviderRegistry> providers;
  std::shared_ptr<permissions::ThreadAccessHandle> thread_access;
  // Always present; without a runtime the thread commands answer "threads_unavailable".
  std::shared_ptr<threads::ThreadCommandState> threads;
};

// The permission engine over the started core, with `access` as its access to threads, once what
// the previous run left pending has expired (options.expire_left_pending). None without a core, or
// when that expiry fails (logged ERROR "permissions.start_failed").
[[nodiscard]] std::shared_ptr<permissions::PermissionService> start_permission_engine(
    const std::shared_ptr<core::CoreRuntime>& core, const std::shared_ptr<permissions::ThreadAccessHandle>& access,
    const SetupOptions& options);

// Fills `state` (which must be fresh) and gives the other services. `removed_env` are the names the
// process entry removed from the environment; a non-empty list is logged once as a warning.
[[nodiscard]] SetupServices setup_app(AppState& state, std::span<const std::string> removed_env,
                                      const SetupOptions& options);

}  // namespace zephalt::desktop
