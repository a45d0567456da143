#pragma once
// What the tests that run the real agent program share: a wait on what the core records, the agent's
// folders and environment, and the thread side of the application started over a core.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zephalt/core/runtime.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/thread_commands.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/providers/search.hpp"
#include "zephalt/threads/provider_sync.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::testing {

// Wakes on every event the core publishes, so a wait is for what the system records.
class EventWaiter {
 public:
  explicit EventWaiter(core::CoreRuntime& core) : core_(core) {
    id_ = core_.events().subscribe([this](const core::events::EventEnvelope&) {
      {
        std::lock_guard lock(mutex_);
        ++seen_;
      }
      changed_.notify_all();
      return true;
    });
  }
  ~EventWaiter() { core_.events().unsubscribe(id_); }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Checks `done` after each published event, until it holds or the deadline passes.
  bool until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      std::uint64_t before;
      {
        std::lock_guard lock(mutex_);
        before = seen_;
      }
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, end, [&] { return seen_ != before; })) return done();
    }
  }

 private:
  core::CoreRuntime& core_;
  std::uint64_t id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t seen_ = 0;
};

// Readies `root` for the agent programs in `bin`: a folder `node` with a link to the node found on
// PATH, and an empty `home`. Fails the test when node or the agent programs are missing (call it
// under ASSERT_NO_FATAL_FAILURE).
inline void prepare_agent_root(const std::filesystem::path& root, const std::filesystem::path& bin) {
  const char* path = std::getenv("PATH");
  const auto node = providers::find_program(providers::split_search_path(path != nullptr ? path : ""), "node");
  ASSERT_TRUE(node.has_value()) << "node is not on PATH: run scripts/bootstrap";
  ASSERT_TRUE(std::filesystem::exists(bin / "claude")) << "the agent programs are missing: run scripts/bootstrap";
  std::filesystem::create_directories(root / "node");
  std::filesystem::create_symlink(*node, root / "node/node");
  std::filesystem::create_directories(root / "home");
}

// The agent program's environment: only what it needs, with `path` as its PATH, `home` as a fresh
// home, the model service's address and a test key.
inline providers::EnvSnapshot real_agent_env(const std::string& path, const std::filesystem::path& home,
                                             const std::string& service_url) {
  providers::EnvSnapshot env;
  env.vars = {{"PATH", path},
              {"HOME", home.string()},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
              {"ANTHROPIC_BASE_URL", service_url},
              {"ANTHROPIC_API_KEY", "sk-ant-test-not-a-real-key"}};
  env.check_timeout = std::chrono::seconds(120);  // the first start of a large program on a loaded machine
  return env;
}

// The permission engine and the thread runtime started over `core`, as the application starts them;
// `state` gets the core, the engine and the thread access.
inline std::shared_ptr<threads::ThreadCommandState> start_thread_side(
    const std::shared_ptr<core::CoreRuntime>& core, const std::shared_ptr<providers::ProviderRegistry>& registry,
    const std::shared_ptr<permissions::ThreadAccessHandle>& access, desktop::AppState& state) {
  state.runtime = core;
  state.permissions =
      std::make_shared<permissions::PermissionService>(core, std::make_shared<permissions::CoreWorkspaceLookup>(core),
                                                       access, std::make_shared<permissions::SystemClock>());
  state.thread_access = access;
  return threads::start_thread_runtime(core, threads::registry_provider_sync(registry), state.permissions, *access);
}

// Stops every live thread and waits until none is left; false when some outlived the deadline.
inline bool stop_live_threads(threads::ThreadCommandState& slot, EventWaiter& waiter) {
  if (!slot.runtime) return true;
  for (const auto& handle : slot.runtime->runtime()->live_threads()) {
    desktop::CommandCall stop;
    stop.webview_label = "main";
    stop.payload = nlohmann::json{{"threadId", handle->thread_id()}};
    (void)desktop::thread_stop(slot, stop);
  }
  return waiter.until([&] { return slot.runtime->runtime()->live_threads().empty(); });
}

}  // namespace zephalt::testing
