/*
 * Copies the database to a timestamped file before an upgrade and thins out older copies.
 * backup_before_upgrade drives the order: make the folder, clear leftover partial files, copy
 * pages into a partial file, rename it to its final name, then prune. A failure up to the rename
 * is returned as backup_failed, while a pruning failure is only logged because the new backup
 * already stands.
 */
#include "zephalt/core/backup.hpp"
#include "zephalt/base/utf8.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kBackupLogTarget = "zephalt_core::db";
constexpr std::string_view kPrefix = "zephalt-pre-v";
constexpr std::string_view kPartialSuffix = ".db.partial";

ZepError backup_failed() {
  return ZepError(ErrorKind::Filesystem, "backup_failed",
                  "Zephalt couldn't back up its database before upgrading, so it didn't upgrade.");
}

// A name ending in ".db.partial" does not end in ".db", so is_backup_file_name rejects it and an
// unfinished copy is neither listed as a backup nor counted when pruning.
bool is_partial_file_name(std::string_view name) noexcept {
  return name.starts_with(kPrefix) && name.ends_with(kPartialSuffix);
}

// Partial files of earlier runs that ended mid-copy are removed before a new copy starts.
void remove_stale_partials(const std::filesystem::path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (is_partial_file_name(entry.name)) (void)platform::remove_file(folder / entry.name);
  }
}

// Copies every page of the source's "main" database into the partial file.
Status copy_database(Connection& source, const std::filesystem::path& partial, const BackupOptions& options) {
  // Created owner-only first: the copy holds everything the database holds.
  if (auto created = platform::open_file(partial, {.write = true, .create = true, .truncate = true}); created) {
    created->close();
  }
  // NOMUTEX leaves out SQLite's own locking for this connection, so it must stay on the thread
  // that runs the copy.
  Connection dest = ZEP_TRY(Connection::open(
      partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs));
  sqlite3_backup* backup = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  // SQLite records a failed init on the destination connection, so the error is read from there
  // and not from the source.
  if (backup == nullptr) return fail(dest.last_error());

  // Set once for the whole copy: steps that make progress do not extend it. It is checked only
  // after a busy step, so a long copy that meets no lock is not cut off.
  const auto deadline = std::chrono::steady_clock::now() + options.busy_limit;
  std::optional<ZepError> failure;
  for (;;) {
    const int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_DONE) break;
    // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, which is SQLITE_BUSY.
    const int primary = rc & 0xff;
    // SQLITE_OK means this batch was copied and pages remain; the end of the copy is reported as
    // SQLITE_DONE.
    if (rc == SQLITE_OK) {
      std::this_thread::yield();
      continue;
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      // Each busy step has already waited up to the busy time-out; the whole wait is bounded.
      if (std::chrono::steady_clock::now() >= deadline) {
        failure =
            ZepError::from_sqlite(SqliteError(rc, std::string(sqlite3_errstr(rc)) + ": the database stayed busy for " +
                                                      std::to_string(options.busy_limit.count()) + " ms"));
        break;
      }
      std::this_thread::yield();
      continue;
    }
    failure = ZepError::from_sqlite(SqliteError(rc, sqlite3_errmsg(dest.raw())));
    break;
  }
  // Runs on every way out of the loop, since it frees the backup handle and must come before the
  // destination closes. It can report a step's error again, so a failure already recorded takes
  // precedence.
  const int finish_rc = sqlite3_backup_finish(backup);
  if (!failure && finish_rc != SQLITE_OK) failure = dest.last_error();
  dest.close();
  if (failure) return fail(std::move(*failure));
  return {};
}

void prune_backups(const std::filesystem::path& folder) {
  std::optional<IoError> first_failure;
  auto listed = list_backups(folder);
  if (!listed) {
    first_failure = listed.error();
  } else if (listed->size() > kBackupsKept) {
    struct Entry {
      std::filesystem::path path;
      std::optional<platform::SystemTime> modified;
    };
    std::vector<Entry> entries;
    for (auto& path : *listed) {
      auto modified = platform::modified_time(path);
      entries.push_back({std::move(path), modified ? std::optional(*modified) : std::nullopt});
    }
    // Oldest first; an unreadable time before every readable one; ties keep listing order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // Two unreadable times compare as equal, which keeps the ordering valid for the sort. With
      // one unreadable, that entry comes first and is therefore removed first.
      if (!a.modified || !b.modified) return !a.modified && b.modified;
      return a.modified->seconds != b.modified->seconds ? a.modified->seconds < b.modified->seconds
                                                        : a.modified->nanos < b.modified->nanos;
    });
    // Cannot wrap below zero, because this branch runs only when there are more backups than the
    // limit. With a limit of 3 and 5 backups, the excess is 2 and entries 0 and 1 are removed.
    const std::size_t excess = entries.size() - kBackupsKept;
    for (std::size_t i = 0; i < excess; ++i) {
      // A file that cannot be removed does not stop the loop; only the first failure is kept for
      // the log.
      if (auto removed = platform::remove_file(entries[i].path); !removed && !first_failure) {
        first_failure = removed.error();
      }
    }
  }
  if (first_failure) log::warn(kBackupLogTarget, "database.backup_prune_failed", {{"error", first_failure->display()}});
}

}  // namespace

// Version 7 with the timestamp "12:30:05.250" gives "zephalt-pre-v7-12-30-05-250.db". Colons go
// because some file systems refuse them, and dots so that the only one left starts the extension.
std::string backup_file_name(std::int64_t next_version, std::string_view timestamp) {
  std::string stamp(timestamp);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return std::string(kPrefix) + std::to_string(next_version) + "-" + stamp + ".db";
}

bool is_backup_file_name(std::string_view name) noexcept { return name.starts_with(kPrefix) && name.ends_with(".db"); }

platform::SysResult<std::vector<std::filesystem::path>> list_backups(const std::filesystem::path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::filesystem::path> backups;
  for (const auto& entry : *entries) {
    // Names that are not valid UTF-8 are not ours.
    if (is_valid_utf8(entry.name) && is_backup_file_name(entry.name)) backups.push_back(folder / entry.name);
  }
  return backups;
}

Result<std::filesystem::path> backup_before_upgrade(Connection& source, const std::filesystem::path& backups_dir,
                                                    std::int64_t next_version, const BackupOptions& options) {
  if (auto made = platform::create_dir_all(backups_dir); !made) {
    return fail(backup_failed().with_cause(made.error()));
  }
  const std::filesystem::path target = backups_dir / backup_file_name(next_version, now_timestamp());
  std::filesystem::path partial = target;
  partial += ".partial";  // "….db" becomes "….db.partial"

  remove_stale_partials(backups_dir);
  if (auto copied = copy_database(source, partial, options); !copied) {
    (void)platform::remove_file(partial);
    // The SQLite error itself is the cause.
    const ZepError& error = copied.error();
    // Takes the inner cause when the copy error has one, which drops the wrapper around it;
    // otherwise the copy error itself becomes the cause.
    CausePtr cause = error.source() ? error.source() : std::make_shared<ZepError>(error);
    return fail(backup_failed().with_source(std::move(cause)));
  }
  // Both names are in the same folder, so this is a plain rename, and the final name appears only
  // once the copy is complete.
  if (auto renamed = platform::rename_replace(partial, target); !renamed) {
    (void)platform::remove_file(partial);
    return fail(backup_failed().with_cause(renamed.error()));
  }
  // Comes after the rename so that the new backup counts towards the limit.
  prune_backups(backups_dir);
  log::info(kBackupLogTarget, "database.backup_created", {{"next_version", next_version}});
  return target;
}

}  // namespace zephalt::core
