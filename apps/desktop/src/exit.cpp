#include "zephalt/desktop/exit.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zephalt/base/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/threads/runtime.hpp"

namespace zephalt::desktop {

namespace {

// How long each write of the core's own exit steps waits for another program's hold on the
// database (the threads' writes share the quit's deadline). What can't be written then is what
// start-up recovery mends after a kill: open threads become interrupted.
constexpr int kClosingBusyTimeoutMs = 1000;

void stop_thread(threads::ThreadRuntime& threads, const std::string& thread_id) {
  if (auto stopped = threads.stop_on_quit(thread_id, core::kThreadStopReasonAppClosed); !stopped) {
    core::log::warn("zephalt_threads::runtime", "thread.shutdown_failed",
                    {{"thread_id", thread_id}, {"error", stopped.error().full_text()}});
  }
}

}  // namespace

void exit_app(AppState& state, threads::ThreadRuntime* threads) {
  if (threads != nullptr) threads->begin_closing();
  if (state.runtime && !state.runtime->shutdown_done()) {
    auto db = state.runtime->lock_db();
    if (db->is_open()) db->set_busy_timeout(kClosingBusyTimeoutMs);
  }
  if (threads != nullptr) {
    // Asked of every thread with a handle, side by side: which one is live is seen under its own
    // handle's lock, which a worker trying a busy write holds at times.
    std::vector<std::string> known;
    for (const auto& handle : threads->handles()) known.push_back(handle->thread_id());
    std::sort(known.begin(), known.end());
    // Every thread stops at once: their workers store what they hold and their agents end side by
    // side, none waiting for another's.
    std::vector<std::thread> stoppers;
    for (const std::string& thread_id : known) {
      try {
        stoppers.emplace_back([threads, &thread_id] { stop_thread(*threads, thread_id); });
      } catch (const std::system_error&) {
        stop_thread(*threads, thread_id);
      }
    }
    for (auto& stopper : stoppers) stopper.join();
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
