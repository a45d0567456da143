/*
 * Answers stop and list from a thread list the test fills in. Both methods and the read of the
 * recorded calls take the same mutex, so the core may call them from other threads.
 */
#include "support/fake_thread_runtime.hpp"

#include "zephalt/base/ids.hpp"

namespace zephalt::testing {

core::Status FakeThreadRuntime::stop(std::string_view thread_id, std::string_view reason) {
  std::lock_guard lock(mutex_);
  // Recorded before the error is considered, so a failing stop is seen too; it leaves the threads'
  // status alone. An unknown id changes nothing and still succeeds.
  stop_calls_.push_back(StopCall{std::string(thread_id), std::string(reason)});
  if (stop_error) return core::fail(*stop_error);
  for (auto& thread : threads) {
    if (thread.id == thread_id) thread.status = core::ThreadStatus::Interrupted;
  }
  return {};
}

core::Result<std::vector<core::ThreadSummary>> FakeThreadRuntime::list(std::optional<std::string_view> workspace_id,
                                                                       bool include_archived) {
  if (workspace_id && !core::is_valid_id(*workspace_id)) return core::fail(core::invalid_workspace_id_error());
  std::lock_guard lock(mutex_);
  std::vector<core::ThreadSummary> out;
  for (const auto& thread : threads) {
    // The limit counts the threads given out, not those the filters below skip.
    if (out.size() == core::kThreadListLimit) break;
    if (workspace_id && thread.workspace_id != *workspace_id) continue;
    if (thread.archived && !include_archived) continue;
    out.push_back(core::ThreadSummary{thread.id, thread.status});
  }
  return out;
}

std::vector<FakeThreadRuntime::StopCall> FakeThreadRuntime::stop_calls() const {
  std::lock_guard lock(mutex_);
  return stop_calls_;
}

}  // namespace zephalt::testing
