#pragma once
// The host's shared state for commands: the core runtime (or the error that kept it from
// starting), the event feeds of the web views, and the log writer's guard.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zephalt/base/log.hpp"
#include "zephalt/core/app_info.hpp"
#include "zephalt/core/ipc_error.hpp"

namespace zephalt::core {
class CoreRuntime;
class ThreadRuntime;
}  // namespace zephalt::core

namespace zephalt::permissions {
class PermissionService;
class ThreadAccessHandle;
}  // namespace zephalt::permissions

namespace zephalt::desktop {

// The core runtime and the permission engine a permission command works on.
struct PermissionAccess {
  std::shared_ptr<core::CoreRuntime> core;
  std::shared_ptr<permissions::PermissionService> service;
};

// The four places set-up fixes: the data folder and, in it, "zephalt.db", "logs" and "backups".
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path database;
  std::filesystem::path log_dir;
  std::filesystem::path backup_dir;

  [[nodiscard]] static AppPaths in(const std::filesystem::path& data_dir);
};

struct AppState {
  // What build runs (the "beta" channel).
  core::AppInfo info;
  // Known also when the core did not start.
  AppPaths paths;
  // The kept start-up error, present when set-up failed.
  std::optional<core::IpcError> startup_error;
  // The shared core runtime, when it started.
  std::shared_ptr<core::CoreRuntime> runtime;

  // The permission engine, when it started.
  std::shared_ptr<permissions::PermissionService> permissions;
  // The engine's access to threads, handed to the thread runtime when that starts.
  std::shared_ptr<permissions::ThreadAccessHandle> thread_access;

  // Web-view label -> bus identifier of that web view's event feed; at most one per web view.
  // Never held together with another lock.
  std::mutex event_subscriptions_mutex;
  std::map<std::string, std::uint64_t> event_subscriptions;

  // The start of the last accepted credential-store check, on the monotonic clock; held only for
  // the time check.
  std::mutex secure_store_check_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_secure_store_check;

  // The log writer, released when the event loop ends.
  std::mutex log_guard_mutex;
  core::log::LogWriterGuard log_guard;

  // What boot reports as the start-up error: the kept one, or, once the running core found its
  // database file damaged, or moved, replaced or deleted under it, the error such a file gives at
  // start ("database_error").
  [[nodiscard]] std::optional<core::IpcError> failure() const;
  // The shared core runtime; when there is none, the kept start-up error or, without one,
  // "core_unavailable" (Internal): "Zephalt's runtime is not available.". Once the core found its
  // database file damaged, that failure. Logs nothing.
  [[nodiscard]] std::expected<std::shared_ptr<core::CoreRuntime>, core::IpcError> core() const;
  // The core and the permission engine; without a core the error of core(), without an engine
  // "permissions_unavailable" (Internal): "Zephalt's permission engine isn't available.". Logs nothing.
  [[nodiscard]] std::expected<PermissionAccess, core::IpcError> require_permissions() const;
};

// The thread runtime's shared state: the running runtime, or none when it failed to start.
struct ThreadRuntimeState {
  std::shared_ptr<core::ThreadRuntime> runtime;
};

// "core_unavailable" (Internal, not retryable): "Zephalt's runtime is not available."
[[nodiscard]] core::IpcError core_unavailable_error();

}  // namespace zephalt::desktop
