#pragma once
// A thread runtime for core tests: a fixed list of threads and a record of the stop calls.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zephalt/core/thread_runtime.hpp"

namespace zephalt::testing {

class FakeThreadRuntime final : public core::ThreadRuntime {
 public:
  struct Thread {
    std::string id;
    std::string workspace_id;
    core::ThreadStatus status = core::ThreadStatus::Idle;
    bool archived = false;
  };
  struct StopCall {
    std::string thread_id;
    std::string reason;
  };

  // Threads in the order list gives them (most recent activity first).
  std::vector<Thread> threads;
  // When set, stop fails with this error (and still records the call).
  std::optional<core::ZepError> stop_error;

  [[nodiscard]] core::Status stop(std::string_view thread_id, std::string_view reason) override;
  [[nodiscard]] core::Result<std::vector<core::ThreadSummary>> list(std::optional<std::string_view> workspace_id,
                                                                    bool include_archived) override;
  [[nodiscard]] std::vector<StopCall> stop_calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<StopCall> stop_calls_;
};

}  // namespace zephalt::testing
