#include "zephalt/desktop/exit.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zephalt/threads/runtime.hpp"

namespace zephalt::desktop {

void exit_app(core::CoreSetup& setup, threads::ThreadRuntime* threads) {
  std::vector<std::string> live;
  if (threads != nullptr) {
    for (const auto& handle : threads->live_threads()) live.push_back(handle->thread_id());
    std::sort(live.begin(), live.end());
  }
  core::handle_exit(setup, threads, live);
}

}  // namespace zephalt::desktop
