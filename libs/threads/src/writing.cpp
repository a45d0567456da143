#include "writing.hpp"

#include <algorithm>

#include "zephalt/core/db_error.hpp"
#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads::detail {

namespace {
thread_local const WorkerRetry* g_worker_retry = nullptr;
}  // namespace

WriteFailure classify_write_failure(const core::ZepError& error) noexcept {
  // The core's own reading of the failure comes first: it already tells a disk without space (an
  // I/O error of no space counts) and a read-only medium from a file moved away.
  if (error.code() == "database_busy") return WriteFailure::Busy;
  if (error.code() == "disk_full") return WriteFailure::DiskFull;
  if (error.code() == "disk_read_only") return WriteFailure::ReadOnly;
  for (const core::ErrorCause* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    const auto* sqlite = dynamic_cast<const core::SqliteError*>(cause);
    if (sqlite == nullptr || sqlite->extended_code() == 0) continue;
    switch (sqlite->primary_code()) {
      case 5:  // SQLITE_BUSY
      case 6:  // SQLITE_LOCKED
        return WriteFailure::Busy;
      case 10:  // SQLITE_IOERR
        return WriteFailure::Io;
      case 7:   // SQLITE_NOMEM
      case 8:   // SQLITE_READONLY (the file moved away, or a lock it can't take)
      case 11:  // SQLITE_CORRUPT
      case 14:  // SQLITE_CANTOPEN
      case 26:  // SQLITE_NOTADB
        return WriteFailure::Database;
      default:  // the statement refused the event's rows (a constraint, a trigger...)
        return WriteFailure::NotAWrite;
    }
  }
  if (error.category() == core::ErrorKind::Database) return WriteFailure::Database;
  return WriteFailure::NotAWrite;
}

std::string unsaved_output_message(std::string_view provider_name, WriteFailure failure) {
  std::string_view cause = "Zephalt couldn't write its database.";
  switch (failure) {
    case WriteFailure::DiskFull:
      cause = "the disk is full.";
      break;
    case WriteFailure::Io:
      cause = "the disk couldn't be written.";
      break;
    case WriteFailure::ReadOnly:
      cause = "the database can't be written (it's read-only).";
      break;
    case WriteFailure::Busy:
      cause = "another program kept the database busy for too long.";
      break;
    case WriteFailure::NotAWrite:
    case WriteFailure::Database:
      break;
  }
  std::string message = "Some of ";
  message += provider_name.empty() ? std::string_view("the agent") : provider_name;
  message += "'s output couldn't be saved: ";
  message += cause;
  return message;
}

BusyRetryScope::BusyRetryScope(WorkerRetry retry) noexcept : retry_(retry), previous_(g_worker_retry) {
  g_worker_retry = &retry_;
}
BusyRetryScope::~BusyRetryScope() { g_worker_retry = previous_; }
const WorkerRetry* worker_retry() noexcept { return g_worker_retry; }

bool pause_before_retry(const WorkerRetry& retry, std::chrono::steady_clock::time_point first,
                        std::chrono::milliseconds& pause) {
  if (std::chrono::steady_clock::now() + pause - first > kBusyRetryBound) return false;
  if (!retry.handle->pause_unless_wanted(pause)) return false;
  if (retry.closing->load(std::memory_order_acquire)) return false;
  pause = std::min(pause * 2, kLongestBusyPause);
  return true;
}

core::ZepError closing_error() {
  return core::ZepError(core::ErrorKind::Database, "database_busy", "Zephalt is closing: nothing more is written.");
}

}  // namespace zephalt::threads::detail
