#include "zephalt/desktop/exit_steps.hpp"

#include <string>
#include <vector>

#include "zephalt/core/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {

void run_exit_steps(AppState& state, SetupServices& services) {
  std::shared_ptr<threads::ThreadRuntime> runtime;
  if (services.threads && services.threads->runtime) runtime = services.threads->runtime->runtime();
  if (runtime) {
    std::vector<std::string> live;
    for (const auto& handle : runtime->live_threads()) live.push_back(handle->thread_id());
    for (const std::string& thread_id : live) {
      if (auto stopped = runtime->stop(thread_id, core::kThreadStopReasonAppClosed); !stopped) {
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
