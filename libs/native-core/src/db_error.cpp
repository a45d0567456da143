#include "zephalt/core/db_error.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <initializer_list>
#include <memory>

#include <fmt/format.h>

namespace zephalt::core {
namespace {

// An input/output failure or a file SQLite could not open, for the given system error.
bool system_failure(const SqliteError& error, std::initializer_list<int> errnos) noexcept {
  const int primary = error.primary_code();
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
  for (int errnum : errnos) {
    if (error.system_errno() == errnum) return true;
  }
  return false;
}

// No space left for the database, its journal or its write-ahead log: SQLite's own "disk full",
// or a write, a sync or a file creation the system refused for want of space, quota or file size.
bool no_space(const SqliteError& error) noexcept {
  return error.primary_code() == SQLITE_FULL || system_failure(error, {ENOSPC, EDQUOT, EFBIG});
}

// A medium that takes no writes: SQLite opened the file read-only (it falls back to that when the
// system refuses writing), or a write failed with "read-only file system". A file moved away
// under the connection is not this (SQLITE_READONLY_DBMOVED).
bool read_only_medium(const SqliteError& error) noexcept {
  if (error.primary_code() == SQLITE_READONLY) return error.extended_code() != SQLITE_READONLY_DBMOVED;
  return system_failure(error, {EROFS});
}

}  // namespace

std::string SqliteError::display() const {
  if (extended_code_ == 0) return message_;
  if (system_errno_ != 0) return fmt::format("{} (code {}, os error {})", message_, extended_code_, system_errno_);
  return fmt::format("{} (code {})", message_, extended_code_);
}

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, errno: {}, message: {} }}", extended_code_, system_errno_,
                     debug_quoted(message_));
}

ZepError ZepError::from_sqlite(SqliteError error) {
  const int primary = error.primary_code();
  const bool full = no_space(error);
  const bool read_only = !full && read_only_medium(error);
  auto cause = std::make_shared<SqliteError>(std::move(error));
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return ZepError(ErrorKind::Database, "database_busy", "Zephalt's local database is busy. Try again in a moment.")
        .retryable()
        .with_source(std::move(cause));
  }
  if (full) {
    return ZepError(ErrorKind::Database, "disk_full",
                    "The disk that holds Zephalt's data is full. Free some space, then try again.")
        .retryable()
        .with_source(std::move(cause));
  }
  if (read_only) {
    return ZepError(ErrorKind::Database, "disk_read_only",
                    "The disk that holds Zephalt's data is read-only. Make it writable, then try again.")
        .retryable()
        .with_source(std::move(cause));
  }
  return ZepError(ErrorKind::Database, "database_error", "Zephalt couldn't read or write its local database.")
      .with_source(std::move(cause));
}

ZepError ZepError::from_sqlite(int extended_code, std::string message) {
  return from_sqlite(SqliteError(extended_code, std::move(message)));
}

ZepError ZepError::migration_failed(std::int64_t version, SqliteError error) {
  return ZepError(
             ErrorKind::Database, "migration_failed",
             fmt::format("Zephalt couldn't upgrade its database (step {}). Your data was left unchanged.", version))
      .with_cause(std::move(error));
}

bool is_disk_error(const ZepError& error) noexcept {
  return error.category() == ErrorKind::Database && (error.code() == "disk_full" || error.code() == "disk_read_only");
}

}  // namespace zephalt::core
