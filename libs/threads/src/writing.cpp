#include "writing.hpp"

#include <algorithm>
#include <thread>

#include "zephalt/core/db_error.hpp"
#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads::detail {

namespace {
thread_local WriteRules* g_rules = nullptr;
constexpr std::string_view kClosingCode = "app_closing";
}  // namespace

WriteFailure classify_write_failure(const core::ZepError& error) noexcept {
  // The core's own reading of the failure comes first: it already tells a disk without space (an
  // I/O error of no space counts) and a read-only medium from a file moved away.
  if (error.code() == "database_busy") return WriteFailure::Busy;
  if (error.code() == kClosingCode) return WriteFailure::Closing;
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
    case WriteFailure::Closing:
      cause = "Zephalt closed before it could.";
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

WriteRulesScope::WriteRulesScope(WriteRules& rules) noexcept : previous_(g_rules) { g_rules = &rules; }
WriteRulesScope::~WriteRulesScope() { g_rules = previous_; }
WriteRules* write_rules() noexcept { return g_rules; }

namespace {

using Clock = std::chrono::steady_clock;

// The quit's deadline, once the quit began.
std::optional<Clock::time_point> quit_deadline(const WriteRules* rules) {
  if (rules == nullptr || rules->closing == nullptr) return std::nullopt;
  return rules->closing->deadline();
}

bool is_worker(const WriteRules* rules) { return rules != nullptr && rules->handle != nullptr; }

}  // namespace

BoundedWrite::BoundedWrite()
    : rules_(g_rules),
      pause_(is_worker(rules_) ? Backoff(kFirstBusyPause, kLongestBusyPause)
                               : Backoff(kCommandBusyPause, kCommandBusyPause)) {
  const auto now = Clock::now();
  const bool worker = is_worker(rules_);
  bound_ = now + (worker ? std::chrono::duration_cast<Clock::duration>(kBusyRetryBound)
                         : std::chrono::duration_cast<Clock::duration>(kCommandBusyBound));
  if (const auto deadline = quit_deadline(rules_)) past_deadline_ = now >= *deadline;
  if (worker) {
    // The worker holds the handle's lock here.
    const ThreadHandleState& state = rules_->handle->state();
    generation_ = state.generation;
    live_ = state.session != nullptr;
  }
}

BoundedWrite::~BoundedWrite() {
  if (is_worker(rules_)) rules_->handle->state().write_waiting_on.reset();
}

std::optional<int> BoundedWrite::attempt_wait() const {
  if (past_deadline_) {
    if (is_worker(rules_)) return std::nullopt;
    return 0;
  }
  auto bound = bound_;
  if (const auto deadline = quit_deadline(rules_)) bound = std::min(bound, *deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kAttemptBusyMs));
}

bool BoundedWrite::pause(const core::ZepError& busy) {
  const auto bound = [&] {
    const auto deadline = quit_deadline(rules_);
    return deadline ? std::min(bound_, *deadline) : bound_;
  };
  if (past_deadline_ || Clock::now() + pause_.current() > bound()) return false;
  if (!is_worker(rules_)) {
    std::this_thread::sleep_for(pause_.current());
    return Clock::now() < bound();
  }
  ThreadHandle& handle = *rules_->handle;
  handle.state().write_waiting_on = busy;
  if (!handle.pause_unless_wanted(pause_.current())) {
    // A command waits for the handle. A write of the live session lets it go first and goes on;
    // one of a session's end or of what earlier writes lost is kept for later, as it is at its bound.
    if (!live_ || rules_->held == nullptr) return false;
    handle.give_way(*rules_->held);
    const ThreadHandleState& state = handle.state();
    if (state.generation != generation_ || !state.session) {
      rules_->ended_while_away = true;
      return false;
    }
  }
  pause_.grow();
  return Clock::now() < bound();
}

core::ZepError closing_error() {
  // An error's code is kept as a view: it must be the literal, never a copy that ends here.
  return core::ZepError(core::ErrorKind::Database, kClosingCode, "Zephalt is closing: nothing more is written.");
}

}  // namespace zephalt::threads::detail
