#include "zephalt/desktop/exit.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zephalt/base/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/threads/runtime.hpp"

namespace zephalt::desktop {

void exit_app(AppState& state, threads::ThreadRuntime* threads) {
  if (threads != nullptr) {
    std::vector<std::string> live;
    for (const auto& handle : threads->live_threads()) live.push_back(handle->thread_id());
    std::sort(live.begin(), live.end());
    for (const std::string& thread_id : live) {
      if (auto stopped = threads->stop(thread_id, core::kThreadStopReasonAppClosed); !stopped) {
        core::log::warn("zephalt_threads::runtime", "thread.shutdown_failed",
                        {{"thread_id", thread_id}, {"error", stopped.error().full_text()}});
      }
    }
  }
  if (state.runtime) state.runtime->shutdown();
  core::log::LogWriterGuard guard;
  {
    std::lock_guard lock(state.log_guard_mutex);
    guard = std::move(state.log_guard);
  }
  guard.release();
}

}  // namespace zephalt::desktop
