/*
 * Checks how detection results become entries of the runtime's provider map, with fake detections
 * and adapters in place of real programs. A registry is filled by a detection run, then the sync
 * step reads it and adds or removes the map's entry. The first tests do this on one thread. The
 * later ones call ensure_providers_detected from several threads and hold them at chosen points
 * with a mutex, a condition variable and flags. Hooks run on the threads that detect or register,
 * so they have to be set before those threads start.
 */
#include "zephalt/threads/provider_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/log_recorder.hpp"

namespace zephalt::threads {
namespace {

using providers::AuthState;
using providers::DetectionState;

// The two values that decide whether a provider is registered. In the table below only an
// installed one that isn't signed out gets in; an unknown sign-in is enough.
struct Answer {
  DetectionState state;
  AuthState auth;
};

// A registry whose detections answer `claude` for Claude Code and installed and signed in for the
// others; its adapters are fakes (also for Codex, which must still never be registered).
// Hooks, when set, run inside each detection and each adapter creation.
struct Bed {
  // Guards only the answer below. The hooks run outside it, so a test may block in one and use a
  // mutex of its own.
  std::mutex mutex;
  // By default the provider is fit to be registered, so a test that expects an empty map has to
  // have another reason for it.
  Answer claude{DetectionState::Installed, AuthState::Authenticated};
  std::atomic<int> detections{0};
  std::function<void(const providers::ProviderDescription&)> on_detect;
  std::function<void()> on_adapter;
  // The callbacks capture this, so a bed must stay where it was built. The registry is declared
  // last, after the members its callbacks use, and so is built after them and its reference
  // dropped before they go.
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>(
      providers::EnvSnapshot{},
      [this](std::string_view id) -> std::shared_ptr<providers::AgentProvider> {
        if (on_adapter) on_adapter();
        // The name marks an entry made by the sync, so a test can tell it from one that was
        // inserted by hand.
        return std::make_shared<testing::FakeProvider>(std::string(id), "Adapter of " + std::string(id));
      },
      [this](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
        // Counted before the hook runs, so a detection that is being held is already in the count.
        ++detections;
        if (on_detect) on_detect(desc);
        providers::DetectionOutcome outcome;
        outcome.detection.provider_id = desc.id;
        outcome.detection.display_name = desc.display_name;
        // Taken after the hook has returned, because a hook may wait for a long time.
        std::lock_guard lock(mutex);
        const Answer answer =
            desc.id == "claude-code" ? claude : Answer{DetectionState::Installed, AuthState::Authenticated};
        outcome.detection.state = answer.state;
        outcome.detection.auth = answer.auth;
        return outcome;
      });

  void detect(Answer answer) {
    {
      // The lock ends before the detection starts. The detection callback takes the same mutex, so
      // holding it across detect_all would deadlock.
      std::lock_guard lock(mutex);
      claude = answer;
    }
    (void)registry->detect_all();
  }
};

// Every row starts from a fresh bed and map, runs one detection and one sync, then compares the
// map and the log with the row.
TEST(SyncRuntimeProviders, TableOfDetections) {
  struct Case {
    const char* name;
    Answer claude;
    bool registered_before;
    bool registered_after;
    // Records expected from a single sync. Both counts are zero when the map already agrees with
    // the detection, so a repeated sync adds nothing to the log.
    std::size_t registered_logs;
    std::size_t unregistered_logs;
  };
  // The "signed out" row, for example, starts with an entry, detects NotAuthenticated, and ends
  // with an empty map and one unregistered record. An outdated program or a failed detection
  // removes the entry in the same way.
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
    // The pointer is kept so that the check below can compare the adapter object itself and not
    // just its name.
    auto earlier = std::make_shared<testing::FakeProvider>("claude-code", "Earlier");
    if (c.registered_before) map.insert("claude-code", ProviderEntry{std::nullopt, std::nullopt, earlier, "Earlier"});
    bed.detect(c.claude);

    // Created after the detection, so that only the records of the sync are counted.
    testing::LogRecorder log;
    registry_provider_sync(bed.registry)(map);
    // The other providers are also detected as installed and signed in, so comparing the whole
    // list shows that they stay out of the map.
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
    // Rows that expect no record skip this, as there would be no first record to index.
    if (c.registered_logs + c.unregistered_logs > 0) {
      const auto records =
          log.with_event(c.registered_logs > 0 ? "threads.provider_registered" : "threads.provider_unregistered");
      EXPECT_EQ(records[0]["fields"]["provider_id"], "claude-code");
    }
  }
}

// The bed's default answer would register the provider, so the map stays empty only because no
// detection has run.
TEST(SyncRuntimeProviders, NothingBeforeTheFirstDetection) {
  Bed bed;
  ProviderMap map;
  registry_provider_sync(bed.registry)(map);
  EXPECT_TRUE(map.ids().empty());
}

TEST(EnsureProvidersDetected, DetectsOnlyWhenNothingWasDetected) {
  Bed bed;
  // "Not installed" is an answer as well. The count must not grow afterwards, or a machine without
  // the program would be checked again on every call.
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
  // The order in which the four callers arrive is left open. Whoever detects, each provider must
  // have a result in the end and the map must hold a single entry.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ensure_providers_detected(*bed.registry, nullptr, map); });
  for (std::thread& caller : callers) caller.join();
  for (const auto& status : bed.registry->snapshot()) EXPECT_TRUE(status.detection.has_value()) << status.id;
  EXPECT_EQ(map.ids(), std::vector<std::string>{"claude-code"});
}

// The first thread commands after start: one runs the detection, the others wait behind it. Each
// that returns finds the provider in the map, though the detecting command is held between the end
// of its detection and its own registration of what it found.
TEST(EnsureProvidersDetected, CommandsThatWaitedFindWhatTheDetectionFound) {
  Bed bed;
  ProviderMap map;
  // Guards the flags, the counter and the thread id below, which all share one condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id detecting;
  bool detection_running = false;
  int started = 0;
  bool waiters_done = false;
  constexpr int kWaiters = 4;
  // A thread whose signal never comes goes on after this time, so a broken order doesn't hang the
  // test for good.
  constexpr auto kBound = std::chrono::seconds(30);
  // The detection ends once every waiting command has started; the detecting command's own
  // registration waits until they have all returned.
  bed.on_detect = [&](const providers::ProviderDescription& desc) {
    // Only one provider's detection is held; that is enough to keep the whole round open.
    if (desc.id != "claude-code") return;
    std::unique_lock lock(mutex);
    detection_running = true;
    changed.notify_all();
    // Waiting releases the mutex, which the commands need in order to count themselves as started.
    changed.wait_for(lock, kBound, [&] { return started == kWaiters; });
  };
  bed.on_adapter = [&] {
    std::unique_lock lock(mutex);
    // A waiting command that makes the adapter itself passes straight through. Holding it here too
    // would leave nobody to finish the waiters, and they have to return before waiters_done is
    // set.
    if (std::this_thread::get_id() == detecting) changed.wait_for(lock, kBound, [&] { return waiters_done; });
  };

  std::thread first([&] { ensure_providers_detected(*bed.registry, nullptr, map); });
  {
    std::unique_lock lock(mutex);
    // The id is stored before any waiter starts, and the detection stays open until all have
    // started. So it is set by the time the adapter hook compares it.
    detecting = first.get_id();
    changed.wait_for(lock, kBound, [&] { return detection_running; });
  }

  // Sized in advance, so each thread writes an element of its own without a lock and nothing moves
  // in memory.
  std::vector<std::optional<std::string>> seen(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      {
        // Released before the call below, since registering runs the adapter hook, which locks the
        // same mutex.
        std::lock_guard lock(mutex);
        ++started;
        changed.notify_all();
      }
      ensure_providers_detected(*bed.registry, nullptr, map);
      // Read straight after the return, while the detecting command is still held before its
      // registration. A waiter that relied on that command's registration would find no name here.
      seen[i] = map.display_name("claude-code");
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
  {
    std::lock_guard lock(mutex);
    // Set only after every waiter has been joined, so the detecting command can't fill the map in
    // time to help them.
    waiters_done = true;
    changed.notify_all();
  }
  first.join();

  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(seen[i], "Adapter of claude-code") << "command " << i;
  // Five commands that each ran their own round would have counted 15.
  EXPECT_EQ(bed.detections.load(), 3) << "one detection of the three providers";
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
  // This registry is built without an adapter factory: every answer is NotInstalled, so no adapter
  // is asked for.
  providers::ProviderRegistry registry(providers::EnvSnapshot{}, {},
                                       [&](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
                                         ++detections;
                                         if (desc.id == "claude-code") {
                                           std::unique_lock lock(mutex);
                                           held = true;
                                           changed.notify_all();
                                           // Holds the page's detection in the middle of its round
                                           // until the form's caller has started.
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
    // The form may start only once the page's detection is under way, or the form could become the
    // one that detects.
    changed.wait(lock, [&] { return held; });
  }
  ProviderMap map;
  std::thread form([&] {
    {
      std::lock_guard lock(mutex);
      // Set just before the call, so the form may still be on its way in when the detection is let
      // go. It then finds a finished detection and not a running one, and the expected count is
      // the same.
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
  // A second round by the form would make this 6.
  EXPECT_EQ(detections.load(), 3);
  for (const auto& status : registry.snapshot()) EXPECT_TRUE(status.detection.has_value()) << status.id;
}

}  // namespace
}  // namespace zephalt::threads
