#pragma once
// The writing pattern of the thread runtime: connection lock, one transaction for the rows and the
// events, commit, publish in append order, release. On a session's worker a write that finds the
// database busy or locked is tried again, the connection released between the attempts, until it
// succeeds or the retry bound passes.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::threads {
class ThreadHandle;
}

namespace zephalt::threads::detail {

// Why a write failed, as far as the thread's record is concerned.
enum class WriteFailure : std::uint8_t {
  NotAWrite,  // the database works: the event's rows were refused, or it was no database failure
  Busy,       // another connection holds the database; passes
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

// How long a worker's write keeps trying a busy database, and its pauses between attempts.
inline constexpr std::chrono::seconds kBusyRetryBound{60};
inline constexpr std::chrono::milliseconds kFirstBusyPause{20};
inline constexpr std::chrono::milliseconds kLongestBusyPause{1000};
// How long one attempt of a worker's write waits for another connection's lock: the worker holds
// the connection and its thread's handle meanwhile, which a command may be waiting for.
inline constexpr int kWorkerAttemptBusyMs = 100;

// The worker whose writes retry a busy database: the retry gives up as soon as a command waits for
// the thread's handle, or once the runtime is closing (then no attempt is made at all).
struct WorkerRetry {
  ThreadHandle* handle = nullptr;
  const std::atomic<bool>* closing = nullptr;
};

// While one lives, the writes of the calling thread retry a busy database (the worker's scope).
class BusyRetryScope {
 public:
  explicit BusyRetryScope(WorkerRetry retry) noexcept;
  ~BusyRetryScope();
  BusyRetryScope(const BusyRetryScope&) = delete;
  BusyRetryScope& operator=(const BusyRetryScope&) = delete;

 private:
  WorkerRetry retry_;
  const WorkerRetry* previous_;
};
// The calling thread's worker retry; none outside a BusyRetryScope.
[[nodiscard]] const WorkerRetry* worker_retry() noexcept;
// Pauses before the next attempt and doubles the pause up to the longest; false (nothing slept
// past the moment it knew) once the bound since `first` has passed, a command waits for the
// thread's handle or the runtime is closing.
[[nodiscard]] bool pause_before_retry(const WorkerRetry& retry, std::chrono::steady_clock::time_point first,
                                      std::chrono::milliseconds& pause);
// The failure of a worker's write once the runtime is closing (read as a busy database).
[[nodiscard]] core::ZepError closing_error();

template <typename F>
auto write(core::CoreRuntime& core, F&& body) {
  const WorkerRetry* retry = worker_retry();
  const auto attempt = [&] {
    auto db = core.lock_db();
    using R = decltype(core::events::write_transaction(*db, core.events(), body));
    if (retry == nullptr) return core::events::write_transaction(*db, core.events(), body);
    // Checked under the connection lock: once closing, no worker changes the connection's wait.
    if (retry->closing->load(std::memory_order_acquire)) return R(std::unexpect, closing_error());
    db->set_busy_timeout(kWorkerAttemptBusyMs);
    R result = core::events::write_transaction(*db, core.events(), body);
    db->set_busy_timeout(core::kBusyTimeoutMs);
    return result;
  };
  auto result = attempt();
  if (result || retry == nullptr) return result;
  const auto first = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause = kFirstBusyPause;
  while (!result && classify_write_failure(result.error()) == WriteFailure::Busy &&
         pause_before_retry(*retry, first, pause)) {
    result = attempt();
  }
  return result;
}

inline core::Status append_all(core::events::EventBatch& batch, std::vector<core::events::NewEvent> events) {
  for (auto& event : events) ZEP_TRY(batch.append(std::move(event)));
  return {};
}

}  // namespace zephalt::threads::detail
