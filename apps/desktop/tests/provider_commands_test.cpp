/*
 * Runs providers_list and providers_detect against a registry whose detector is scripted, so no
 * real tool is looked up. make_registry plugs Detections into the registry; providers_detect then
 * runs that detector, and its results are followed to the answer, the event store and the provider
 * map of the thread state. provider_event_types reads the recorded events back for comparison. The
 * gate in Detections holds a detection open, which lets one test overlap two detections and list
 * in between.
 */
#include "zephalt/desktop/provider_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/fake_provider.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/core/events/store.hpp"

namespace {

using namespace zephalt;
using namespace zephalt::desktop;
using providers::AuthState;
using providers::DetectionState;
using zephalt::testing::describe;

// Detections that answer Claude Code installed and signed in and the others not installed; each
// detection of Claude Code waits while the gate is closed.
struct Detections {
  // Guards open and held, which the detecting threads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  // Counts the claude-code detections that have entered and is not lowered when they leave, so
  // wait_held(1) returns at once after the first one, even if it has finished.
  int held = 0;

  // The returned function keeps a pointer to this object, so Detections must outlive the registry
  // that holds it; the tests declare it first for that reason.
  providers::Detector detector() {
    return [this](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
      providers::DetectionOutcome outcome;
      outcome.detection.provider_id = desc.id;
      outcome.detection.display_name = desc.display_name;
      outcome.detection.minimum_version = desc.minimum_version_text();
      outcome.detection.checked_at = "2026-01-01T00:00:00.000Z";
      if (desc.id == "claude-code") {
        outcome.detection.state = DetectionState::Installed;
        outcome.detection.version = "2.1.300";
        outcome.detection.auth = AuthState::Authenticated;
        // Other ids skip this block and answer at once, so a closed gate holds up claude-code
        // alone.
        std::unique_lock lock(mutex);
        ++held;
        // Announces the arrival before waiting. The wait then gives up the mutex, without which
        // neither wait_held nor set_open could go on.
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
      return outcome;
    };
  }
  void set_open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  void wait_held(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held >= count; });
  }
};

providers::ProviderRegistry make_registry(Detections& detections) {
  return providers::ProviderRegistry(
      providers::EnvSnapshot{},
      [](std::string_view id) -> std::shared_ptr<providers::AgentProvider> {
        return std::make_shared<zephalt::testing::FakeProvider>(std::string(id), "Claude Code");
      },
      detections.detector());
}

// Keeps the order in which the store returns its recent events and looks at no more than 100 of
// them, so it suits a database with few events.
std::vector<std::string> provider_event_types(core::CoreRuntime& core) {
  core::DbLock db = core.lock_db();
  auto page = core::events::EventStore::recent(*db, 100, std::nullopt);
  EXPECT_TRUE(page.has_value());
  std::vector<std::string> types;
  for (const auto& envelope : *page) {
    const std::string type(core::events::kind_name(envelope.payload.kind()));
    // An event without a provider id shows up as "-", which makes a missing correlation fail the
    // comparison instead of going unseen.
    if (type.starts_with("provider.")) types.push_back(type + " " + envelope.correlation.provider_id.value_or("-"));
  }
  return types;
}

TEST(ProviderCommands, ListBeforeAnyDetectionAndAfterOne) {
  zephalt::testing::DesktopHarness h;
  Detections detections;
  auto registry = make_registry(detections);
  auto listed = providers_list(registry, h.call());
  ASSERT_TRUE(listed) << describe(listed);
  EXPECT_EQ(listed->dump(), providers::statuses_to_json(providers::initial_statuses()));

  threads::ThreadCommandState threads;
  threads.providers = std::make_shared<threads::ProviderMap>();
  auto detected = providers_detect(h.state, registry, &threads, h.call());
  ASSERT_TRUE(detected) << describe(detected);
  // The answer and the registry's own snapshot must agree, so a later list gives the same statuses
  // as the detection did.
  EXPECT_EQ(detected->dump(), providers::statuses_to_json(registry.snapshot()));
  ASSERT_EQ(detected->size(), 3u);
  EXPECT_EQ((*detected)[0]["detection"]["state"], "installed");
  EXPECT_EQ((*detected)[1]["detection"]["state"], "not_installed");
  listed = providers_list(registry, h.call());
  ASSERT_TRUE(listed) << describe(listed);
  EXPECT_EQ(*listed, *detected);
  // Three providers were detected but one was installed, and that one alone reaches the thread
  // runtime's map.
  EXPECT_EQ(threads.providers->ids(), std::vector<std::string>{"claude-code"});
  EXPECT_EQ(provider_event_types(h.core()),
            (std::vector<std::string>{"provider.detected gemini-cli", "provider.detected codex",
                                      "provider.detected claude-code"}));

  // Nothing changed: no event and no registration.
  zephalt::testing::LogRecorder log;
  // The detector gives the same outcomes again, so the count below stays at 3 rather than rising
  // to 6.
  ASSERT_TRUE(providers_detect(h.state, registry, &threads, h.call()));
  EXPECT_EQ(provider_event_types(h.core()).size(), 3u);
  EXPECT_EQ(log.count("threads.provider_registered"), 0u);
}

TEST(ProviderCommands, DetectWithoutCoreOrThreadRuntimeStillAnswers) {
  zephalt::testing::LogRecorder log;
  AppState no_core;
  Detections detections;
  auto registry = make_registry(detections);
  // No core means nowhere to record events, and the null pointer means no thread runtime to
  // register with; the detection result must still come back.
  auto detected = providers_detect(no_core, registry, nullptr, CommandCall{});
  ASSERT_TRUE(detected) << describe(detected);
  EXPECT_EQ((*detected)[0]["detection"]["version"], "2.1.300");
  const auto skipped = log.with_event("provider.events_skipped", "WARN");
  ASSERT_EQ(skipped.size(), 1u);
  // One warning covers the whole batch: its count of 3 is one skipped event for each provider.
  EXPECT_EQ(skipped[0]["fields"]["count"], 3);
}

TEST(ProviderCommands, OverlappingDetectionsBothAnswerAndListNeverWaits) {
  zephalt::testing::DesktopHarness h;
  Detections detections;
  detections.set_open(false);
  auto registry = make_registry(detections);
  threads::ThreadCommandState threads;
  threads.providers = std::make_shared<threads::ProviderMap>();

  // Both elements exist before the threads start and each thread assigns its own, so the vector
  // needs no lock.
  std::vector<CommandResult> answers(2, CommandResult(nlohmann::ordered_json()));
  std::thread first([&] { answers[0] = providers_detect(h.state, registry, &threads, h.call()); });
  // Makes sure the first detection is inside the detector before the second starts; otherwise the
  // two might simply run one after the other.
  detections.wait_held(1);
  std::thread second([&] { answers[1] = providers_detect(h.state, registry, &threads, h.call()); });
  // A detection is held inside: the list answers the previous statuses.
  auto listed = providers_list(registry, h.call());
  // The gate opens only further down, so a list that waited for the running detection would hang
  // here.
  ASSERT_TRUE(listed) << describe(listed);
  EXPECT_EQ(listed->dump(), providers::statuses_to_json(providers::initial_statuses()));
  detections.set_open(true);
  first.join();
  second.join();

  for (const CommandResult& answer : answers) {
    ASSERT_TRUE(answer) << describe(answer);
    ASSERT_EQ(answer->size(), 3u);
    for (const auto& status : *answer) EXPECT_FALSE(status["detection"].is_null()) << status.dump();
  }
  // Two detections with equal results leave 3 events, not 6.
  EXPECT_EQ(provider_event_types(h.core()).size(), 3u);
}

}  // namespace
