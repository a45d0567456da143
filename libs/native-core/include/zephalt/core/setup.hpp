#pragma once
// The core's part of the desktop host's set-up: resolve and create the data folder, take the
// single-instance lock, open, migrate and start the core.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/core/runtime.hpp"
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
// "zephalt.db" (and, when a write-ahead log left beside it is replayed, check the whole file:
// check_intact), run the migrations (copies into "backups"), switch to write-ahead logging, start.
// Errors: Internal "already_running" when another process holds the lock; "data_dir_unavailable"
// for any other failure of the lock file; the error of the failing step. Whatever was opened is
// closed again before an error comes back.
[[nodiscard]] Result<std::shared_ptr<CoreRuntime>> start_core(const std::filesystem::path& data_dir,
                                                              std::string_view app_version, ReleaseChannel channel);

}  // namespace zephalt::core
