#pragma once
// Pre-upgrade copies of the database: made with SQLite's online backup into a partial file,
// renamed into place when complete, and pruned to the five most recently modified copies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/base/platform/fs.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::core {

inline constexpr std::size_t kBackupsKept = 5;
inline constexpr int kBackupPagesPerStep = 256;

struct BackupOptions {
  // How long, in all, the copy keeps retrying while the source stays busy or locked before it
  // gives up with "backup_failed".
  std::chrono::milliseconds busy_limit{30'000};
};

// "zephalt-pre-v<next_version>-<timestamp with ':' and '.' replaced by '-'>.db"
[[nodiscard]] std::string backup_file_name(std::int64_t next_version, std::string_view timestamp);

// True for a name that begins with "zephalt-pre-v" and ends with ".db".
[[nodiscard]] bool is_backup_file_name(std::string_view name) noexcept;

// The backup files of the folder, in listing order (names that are not valid text are skipped).
[[nodiscard]] platform::SysResult<std::vector<std::filesystem::path>> list_backups(const std::filesystem::path& folder);

// Copies the whole database of `source` into the backups folder and gives the copy's path.
// Fails with "backup_failed" (Filesystem) when the folder cannot be created, the copy fails or
// the rename fails; pruning failures only log a warning.
[[nodiscard]] Result<std::filesystem::path> backup_before_upgrade(Connection& source,
                                                                  const std::filesystem::path& backups_dir,
                                                                  std::int64_t next_version,
                                                                  const BackupOptions& options = {});

}  // namespace zephalt::core
