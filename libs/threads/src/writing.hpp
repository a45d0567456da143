#pragma once
// The writing pattern of the thread runtime: connection lock, one transaction for the rows and the
// events, commit, publish in append order, release. A write that finds the database busy or locked
// is tried again, the connection released between the attempts, until it succeeds or its bound
// passes: a command's is short, a session's worker's long, and a quit's deadline ends both.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::threads {
class ThreadHandle;
class HandleLock;
class QuitDeadline;
}  // namespace zephalt::threads

namespace zephalt::threads::detail {

// Why a write failed, as far as the thread's record is concerned.
enum class WriteFailure : std::uint8_t {
  NotAWrite,  // the database works: the event's rows were refused, or it was no database failure
  Busy,       // another connection holds the database; passes
  Closing,    // the quit's deadline passed before the write was tried
  DiskFull,
  Io,
  ReadOnly,
  Database,  // the database can't be used (corrupt, gone, out of memory)
};

// Told from the SQLite code beneath the error (or its code when it has none).
[[nodiscard]] WriteFailure classify_write_failure(const core::ZepError& error) noexcept;

// The sentence a thread shows when some of the agent's output couldn't be stored: "Some of
// Claude Code's output couldn't be saved: the disk is full."
[[nodiscard]] std::string unsaved_output_message(std::string_view provider_name, WriteFailure failure);

// Every write is made of attempts that each wait at most this long for another connection's lock,
// the connection's lock released between them, so no caller waits behind another's whole wait.
inline constexpr int kAttemptBusyMs = 100;
// How long a command's write keeps trying a busy database (as long as the connection's wait was).
inline constexpr std::chrono::milliseconds kCommandBusyBound{core::kBusyTimeoutMs};
inline constexpr std::chrono::milliseconds kCommandBusyPause{10};
// How long a worker's write keeps trying a busy database, and its pauses between attempts.
inline constexpr std::chrono::seconds kBusyRetryBound{60};
inline constexpr std::chrono::milliseconds kFirstBusyPause{20};
inline constexpr std::chrono::milliseconds kLongestBusyPause{1000};
// How long a quit lets every write of the threads wait for the database, counted from its start:
// one deadline shared by all of them, whatever the number of live threads.
inline constexpr std::chrono::seconds kQuitWriteBound{4};
// While the workers store what their agents said before the quit, the deadline stays this far
// ahead of the last event stored, up to kQuitDrainBound from the quit's start: a full queue of
// small events takes longer than kQuitWriteBound on a slow disk, and a database that takes no
// writes still ends the quit at kQuitWriteBound.
inline constexpr std::chrono::seconds kQuitStoredRoom{1};
inline constexpr std::chrono::seconds kQuitDrainBound{15};

// Pauses between attempts that double from the first up to the longest.
class Backoff {
 public:
  constexpr Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) noexcept
      : first_(first), longest_(longest), current_(first) {}
  [[nodiscard]] std::chrono::milliseconds current() const noexcept { return current_; }
  void grow() noexcept { current_ = std::min(current_ * 2, longest_); }
  void reset() noexcept { current_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds current_;
};

// What the writes of the calling thread follow; none for a command outside a quit.
struct WriteRules {
  // A session's worker: its writes retry a busy database up to kBusyRetryBound, giving the
  // handle's lock (`held`) to the commands that wait for it between attempts.
  ThreadHandle* handle = nullptr;
  HandleLock* held = nullptr;
  // The runtime's closing: no write waits past the quit's deadline.
  const QuitDeadline* closing = nullptr;
  // Set when the worker gave the lock away and the session ended meanwhile (a stop): the write
  // then gave up, and what it carried is lost to the busy database.
  bool ended_while_away = false;
};

// While one lives, the writes of the calling thread follow these rules.
class WriteRulesScope {
 public:
  explicit WriteRulesScope(WriteRules& rules) noexcept;
  ~WriteRulesScope();
  WriteRulesScope(const WriteRulesScope&) = delete;
  WriteRulesScope& operator=(const WriteRulesScope&) = delete;

 private:
  WriteRules* previous_;
};
// The calling thread's rules; none outside a WriteRulesScope.
[[nodiscard]] WriteRules* write_rules() noexcept;

// The connection's busy wait for the length of a call; the wait it had is put back after.
class ConnectionWait {
 public:
  ConnectionWait(core::Connection& db, int milliseconds) noexcept : db_(db), previous_(db.busy_timeout()) {
    db_.set_busy_timeout(milliseconds);
  }
  ~ConnectionWait() { db_.set_busy_timeout(previous_); }
  ConnectionWait(const ConnectionWait&) = delete;
  ConnectionWait& operator=(const ConnectionWait&) = delete;

 private:
  core::Connection& db_;
  int previous_;
};

// The attempts of one write and when they stop, by the calling thread's rules: a command's for
// kCommandBusyBound, a worker's for kBusyRetryBound with growing pauses, neither past a quit's
// deadline (once it passed, a command makes one attempt that doesn't wait and a worker none).
class BoundedWrite {
 public:
  BoundedWrite();
  ~BoundedWrite();
  BoundedWrite(const BoundedWrite&) = delete;
  BoundedWrite& operator=(const BoundedWrite&) = delete;
  // How long the next attempt waits for another connection; none when no attempt is to be made.
  [[nodiscard]] std::optional<int> attempt_wait() const;
  // After an attempt that found the database `busy`: pauses before the next (a worker lets the
  // commands that wait for its handle go first, and shows them why it waits); false when nothing
  // more is to be tried.
  [[nodiscard]] bool pause(const core::ZepError& busy);

 private:
  WriteRules* rules_;
  std::chrono::steady_clock::time_point bound_;
  bool past_deadline_ = false;  // the quit's deadline passed before the first attempt
  Backoff pause_;
  std::uint64_t generation_ = 0;  // the worker's session when the write began
  bool live_ = false;             // whether that session was live (its worker may give way)
};

// The failure of a worker's write once the quit's deadline passed: nothing more is written.
[[nodiscard]] core::ZepError closing_error();

template <typename F>
auto write(core::CoreRuntime& core, F&& body) {
  using R = std::invoke_result_t<F&, core::events::EventBatch&>;
  BoundedWrite bounded;
  while (true) {
    R result = [&] {
      auto db = core.lock_db();
      // Measured once the connection is ours: the wait for it counts against the bound.
      const std::optional<int> wait = bounded.attempt_wait();
      if (!wait) return R(std::unexpect, closing_error());
      const ConnectionWait waiting(*db, *wait);
      return core::events::write_transaction(*db, core.events(), body);
    }();
    if (result || classify_write_failure(result.error()) != WriteFailure::Busy || !bounded.pause(result.error()))
      return result;
  }
}

// A caller that answers whatever the database does (a start, a session's end) writes through one:
// the first write the database refuses is kept by `keep` (for the worker to record; the thread
// shows that output was lost) and answers success, and no write is tried after it. Without
// `keep`, every failure is the caller's.
class RefusedWrites {
 public:
  using Keep = std::function<bool(const core::ZepError&)>;  // false: no refusal of the database
  explicit RefusedWrites(Keep keep = {}) : keep_(std::move(keep)) {}
  template <typename W>
  core::Status operator()(W&& write) {
    if (refused_) return {};
    core::Status written = std::forward<W>(write)();
    if (written || !keep_ || !keep_(written.error())) return written;
    refused_ = true;
    return {};
  }
  [[nodiscard]] bool refused() const noexcept { return refused_; }
  // A write made elsewhere was refused and what it held kept: nothing more is tried.
  void refuse() noexcept { refused_ = true; }

 private:
  Keep keep_;
  bool refused_ = false;
};

inline core::Status append_all(core::events::EventBatch& batch, std::vector<core::events::NewEvent> events) {
  for (auto& event : events) ZEP_TRY(batch.append(std::move(event)));
  return {};
}

}  // namespace zephalt::threads::detail
