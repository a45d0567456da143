#include "zephalt/threads/provider_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/log_recorder.hpp"

namespace zephalt::threads {
namespace {

using providers::AuthState;
using providers::DetectionState;

struct Answer {
  DetectionState state;
  AuthState auth;
};

// A registry whose detections answer `claude` for Claude Code and installed and signed in for the
// others; its adapters are fakes (also for Codex, which must still never be registered).
struct Bed {
  std::mutex mutex;
  Answer claude{DetectionState::Installed, AuthState::Authenticated};
  std::atomic<int> detections{0};
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>(
      providers::EnvSnapshot{},
      [](std::string_view id) -> std::shared_ptr<providers::AgentProvider> {
        return std::make_shared<testing::FakeProvider>(std::string(id), "Adapter of " + std::string(id));
      },
      [this](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
        ++detections;
        providers::DetectionOutcome outcome;
        outcome.detection.provider_id = desc.id;
        outcome.detection.display_name = desc.display_name;
        std::lock_guard lock(mutex);
        const Answer answer =
            desc.id == "claude-code" ? claude : Answer{DetectionState::Installed, AuthState::Authenticated};
        outcome.detection.state = answer.state;
        outcome.detection.auth = answer.auth;
        return outcome;
      });

  void detect(Answer answer) {
    {
      std::lock_guard lock(mutex);
      claude = answer;
    }
    (void)registry->detect_all();
  }
};

TEST(SyncRuntimeProviders, TableOfDetections) {
  struct Case {
    const char* name;
    Answer claude;
    bool registered_before;
    bool registered_after;
    std::size_t registered_logs;
    std::size_t unregistered_logs;
  };
  const std::vector<Case> cases{
      {"installed and signed in", {DetectionState::Installed, AuthState::Authenticated}, false, true, 1, 0},
      {"sign-in unknown", {DetectionState::Installed, AuthState::Unknown}, false, true, 1, 0},
      {"already registered", {DetectionState::Installed, AuthState::Authenticated}, true, true, 0, 0},
      {"signed out", {DetectionState::Installed, AuthState::NotAuthenticated}, true, false, 0, 1},
      {"outdated", {DetectionState::Outdated, AuthState::Authenticated}, true, false, 0, 1},
      {"error", {DetectionState::Error, AuthState::Unknown}, true, false, 0, 1},
      {"not installed, nothing to remove", {DetectionState::NotInstalled, AuthState::Unknown}, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    ProviderMap map;
    auto earlier = std::make_shared<testing::FakeProvider>("claude-code", "Earlier");
    if (c.registered_before) map.insert("claude-code", ProviderEntry{std::nullopt, std::nullopt, earlier, "Earlier"});
    bed.detect(c.claude);

    testing::LogRecorder log;
    registry_provider_sync(bed.registry)(map);
    EXPECT_EQ(map.ids(), c.registered_after ? std::vector<std::string>{"claude-code"} : std::vector<std::string>{});
    if (c.registered_after) {
      const auto entry = map.entry("claude-code");
      EXPECT_EQ(entry->account_label, std::nullopt);
      EXPECT_EQ(entry->secret_reference, std::nullopt);
      // An existing entry is never replaced.
      EXPECT_EQ(entry->display_name, c.registered_before ? "Earlier" : "Adapter of claude-code");
      if (c.registered_before) {
        EXPECT_EQ(entry->provider, earlier);
      }
    }
    EXPECT_EQ(log.count("threads.provider_registered", "INFO"), c.registered_logs);
    EXPECT_EQ(log.count("threads.provider_unregistered", "INFO"), c.unregistered_logs);
    if (c.registered_logs + c.unregistered_logs > 0) {
      const auto records =
          log.with_event(c.registered_logs > 0 ? "threads.provider_registered" : "threads.provider_unregistered");
      EXPECT_EQ(records[0]["fields"]["provider_id"], "claude-code");
    }
  }
}

TEST(SyncRuntimeProviders, NothingBeforeTheFirstDetection) {
  Bed bed;
  ProviderMap map;
  registry_provider_sync(bed.registry)(map);
  EXPECT_TRUE(map.ids().empty());
}

TEST(EnsureProvidersDetected, DetectsOnlyWhenNothingWasDetected) {
  Bed bed;
  bed.detect({DetectionState::NotInstalled, AuthState::Unknown});
  const int after_first = bed.detections.load();
  ProviderMap map;
  ensure_providers_detected(*bed.registry, nullptr, map);
  EXPECT_EQ(bed.detections.load(), after_first);
  EXPECT_TRUE(map.ids().empty());
}

TEST(EnsureProvidersDetected, SeveralCallersAtOnceAllEndDetected) {
  Bed bed;
  ProviderMap map;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ensure_providers_detected(*bed.registry, nullptr, map); });
  for (std::thread& caller : callers) caller.join();
  for (const auto& status : bed.registry->snapshot()) EXPECT_TRUE(status.detection.has_value()) << status.id;
  EXPECT_EQ(map.ids(), std::vector<std::string>{"claude-code"});
}

// The first open of the new-thread form while the providers page's detection runs: the form's
// caller waits for that detection and checks no program again.
TEST(EnsureProvidersDetected, ADetectionAlreadyRunningCountsAndNoneFollowsIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
  bool caller_started = false;
  std::atomic<int> detections{0};
  providers::ProviderRegistry registry(providers::EnvSnapshot{}, {},
                                       [&](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
                                         ++detections;
                                         if (desc.id == "claude-code") {
                                           std::unique_lock lock(mutex);
                                           held = true;
                                           changed.notify_all();
                                           changed.wait(lock, [&] { return open; });
                                         }
                                         providers::DetectionOutcome outcome;
                                         outcome.detection.provider_id = desc.id;
                                         outcome.detection.display_name = desc.display_name;
                                         outcome.detection.state = DetectionState::NotInstalled;
                                         return outcome;
                                       });
  std::thread page([&] { (void)registry.detect_all(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  ProviderMap map;
  std::thread form([&] {
    {
      std::lock_guard lock(mutex);
      caller_started = true;
      changed.notify_all();
    }
    ensure_providers_detected(registry, nullptr, map);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return caller_started; });
    open = true;
    changed.notify_all();
  }
  page.join();
  form.join();
  EXPECT_EQ(detections.load(), 3);
  for (const auto& status : registry.snapshot()) EXPECT_TRUE(status.detection.has_value()) << status.id;
}

}  // namespace
}  // namespace zephalt::threads
