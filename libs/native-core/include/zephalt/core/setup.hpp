#pragma once
// The core's part of the desktop host's set-up and exit: resolve and create the data folder, set
// up the log, take the single-instance lock, open, migrate and start the core; and at exit stop
// the live threads, shut the core down and flush the log, in that order.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephalt/core/error.hpp"
#include "zephalt/core/ipc_error.hpp"
#include "zephalt/core/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

// The application identifier; the data folder is the user's data folder joined with it.
inline constexpr std::string_view kAppIdentifier = "dev.zephalt.desktop";
inline constexpr std::string_view kLockFileName = "zephalt.lock";
inline constexpr std::string_view kDatabaseFileName = "zephalt.db";

// The data folder: the user's data folder joined with the application identifier.
// Error: Filesystem "data_dir_unavailable" "Zephalt couldn't locate its data folder.".
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir();
// Creates the data folder (owner-only). Error: "data_dir_unavailable" "Zephalt couldn't open its data folder.".
[[nodiscard]] Status create_data_dir(const std::filesystem::path& data_dir);

// Takes the lock file and starts the core on the data folder: lock "zephalt.lock", open
// "zephalt.db", run the migrations (copies into "backups"), switch to write-ahead logging, start.
// Errors: Internal "already_running" when another process holds the lock; "data_dir_unavailable"
// for any other failure of the lock file; the error of the failing step. Whatever was opened is
// closed again before an error comes back.
[[nodiscard]] Result<std::shared_ptr<CoreRuntime>> start_core(const std::filesystem::path& data_dir,
                                                              std::string_view app_version, ReleaseChannel channel);

// What the set-up leaves for the host's application state.
struct CoreSetup {
  // The data folder; when none resolved, a folder private to this user stands in for it (nothing
  // is logged or stored there by the set-up).
  std::filesystem::path data_dir;
  std::shared_ptr<CoreRuntime> core;
  std::optional<ZepError> startup_error;  // present when the set-up failed
  std::optional<log::LogWriterGuard> log;

  // The core, or the kept start-up error, or Internal "core_unavailable" "Zephalt's runtime is not
  // available."; logs nothing. A command answers the error as IpcError::from_error gives it.
  [[nodiscard]] Result<std::shared_ptr<CoreRuntime>> core_or_error() const;
};

// The set-up sequence of the host, for the data folder it resolves itself (setup_app) or a given one.
// Never fails: a failure becomes the start-up error (logged as "app.startup_failed" from the lock
// step on) and the host carries on without a core.
[[nodiscard]] CoreSetup setup_app(std::string_view app_version, ReleaseChannel channel);
[[nodiscard]] CoreSetup setup_app_in(const std::filesystem::path& data_dir, std::string_view app_version,
                                     ReleaseChannel channel);

// The exit run event: stops each live thread (when a thread runtime exists) with the reason
// "Zephalt closed", then shuts the core down, then releases the log writer after its queued
// records are written. The host ends the process afterwards without releasing the core.
void handle_exit(CoreSetup& setup, ThreadRuntime* threads, std::span<const std::string> live_thread_ids);

}  // namespace zephalt::core
