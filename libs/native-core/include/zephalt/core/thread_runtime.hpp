#pragma once
// What the core and the desktop host use of the thread runtime, which lives in a higher library
// and implements this interface there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

// The part of a thread's view that the core reads.
struct ThreadSummary {
  std::string id;
  ThreadStatus status = ThreadStatus::Starting;

  friend bool operator==(const ThreadSummary&, const ThreadSummary&) = default;
};

// The reason given to every live thread when the application closes.
inline constexpr std::string_view kThreadStopReasonAppClosed = "Zephalt closed";
// Most threads one list call gives.
inline constexpr std::size_t kThreadListLimit = 2000;

class ThreadRuntime {
 public:
  virtual ~ThreadRuntime() = default;

  // Ends the thread's live agent session: the thread becomes interrupted, its open tool calls are
  // cancelled and its pending approvals expire.
  [[nodiscard]] virtual Status stop(std::string_view thread_id, std::string_view reason) = 0;

  // At most kThreadListLimit threads of one workspace (of every workspace when none is given),
  // archived ones only when asked, most recent activity first. Takes the connection lock itself.
  // A workspace id that is not a valid identifier fails with invalid_workspace_id_error().
  [[nodiscard]] virtual Result<std::vector<ThreadSummary>> list(std::optional<std::string_view> workspace_id,
                                                                bool include_archived) = 0;
};

// "threads_unavailable": answered by commands that need a thread runtime when none started.
[[nodiscard]] ZepError threads_unavailable_error();
// "invalid_workspace_id": a workspace reference that is not an identifier.
[[nodiscard]] ZepError invalid_workspace_id_error();

}  // namespace zephalt::core
