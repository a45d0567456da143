/*
 * Runs the provider registry against fake detectors, so no real program is probed, and checks the
 * statuses, events and adapters that come out. A fake turns a provider description into an outcome
 * through outcome_of; the registry compares it with the status it already holds, and the test
 * reads the returned pair of statuses and events or takes a snapshot. Checks of one run overlap on
 * several threads, so the fakes guard what they share with a mutex or atomics. Tests that index
 * statuses rely on the registry's order: 0 is claude-code, 1 is codex, 2 is gemini-cli.
 */
#include "zephalt/providers/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::providers {
namespace {

using core::events::NewEvent;
using nlohmann::ordered_json;

// What the fake detector answers for one provider.
struct Scripted {
  // This default is what a provider gets when the test scripted nothing for it.
  DetectionState state = DetectionState::NotInstalled;
  std::optional<std::string> version;
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  // When set, the detector throws and the other fields are never read.
  bool crash = false;
};

// Identity and minimum version come from the description, the rest from the script. The fixed
// checked_at means two runs with the same script give equal outcomes, so a difference between runs
// comes from the script alone.
DetectionOutcome outcome_of(const ProviderDescription& desc, const Scripted& s) {
  DetectionOutcome outcome;
  outcome.detection.provider_id = desc.id;
  outcome.detection.display_name = desc.display_name;
  outcome.detection.state = s.state;
  outcome.detection.version = s.version;
  outcome.detection.message = s.message;
  outcome.detection.minimum_version = desc.minimum_version_text();
  outcome.detection.checked_at = "2026-01-01T00:00:00.000Z";
  outcome.error_code = s.error_code;
  return outcome;
}

// A detector answering from a table the test changes between runs.
struct ScriptedDetector {
  std::mutex mutex;
  std::map<std::string, Scripted> answers;

  void set(const std::string& id, Scripted s) {
    std::lock_guard lock(mutex);
    answers[id] = std::move(s);
  }
  // The returned callable keeps a pointer to this object, so the fake has to outlive every
  // detection. The tests declare it before the registry or join their threads first.
  Detector detector() {
    return [this](const ProviderDescription& desc, const EnvSnapshot&) {
      Scripted s;
      {
        // The lock covers only the lookup and copy; throwing and building the outcome happen
        // outside it, so one provider's check doesn't hold up another's.
        std::lock_guard lock(mutex);
        // Indexing inserts a default Scripted for an id that was never set, so even this read
        // changes the map and needs the lock.
        s = answers[desc.id];
      }
      if (s.crash) throw std::runtime_error("detection broke");
      return outcome_of(desc, s);
    };
  }
};

// Each event as its type and page payload, with the correlation's provider id.
std::vector<std::tuple<std::string, std::optional<std::string>, ordered_json>> described(
    const std::vector<NewEvent>& events) {
  std::vector<std::tuple<std::string, std::optional<std::string>, ordered_json>> out;
  for (const NewEvent& event : events) {
    // These hold for every detection event, so they are checked here once instead of in each
    // expected row. They must be EXPECT checks, because ASSERT can't be used in a function that
    // returns a value.
    EXPECT_EQ(event.source, core::events::EventSource::Core);
    EXPECT_EQ(event.correlation.workspace_id, std::nullopt);
    EXPECT_EQ(event.correlation.thread_id, std::nullopt);
    out.emplace_back(std::string(core::events::kind_name(event.payload.kind())), event.correlation.provider_id,
                     event.payload.page_payload());
  }
  return out;
}

// A missing version is expected as an explicit JSON null, so the "version" key is present in both
// cases.
ordered_json detected(const std::string& id, bool installed, std::optional<std::string> version) {
  return {{"providerId", id}, {"installed", installed}, {"version", version ? ordered_json(*version) : nullptr}};
}

// Takes one registry through five runs, each compared with the statuses the run before it left
// behind, so the order of the steps matters.
TEST(ProviderRegistry, EventsFollowChangesOnly) {
  ScriptedDetector fake;
  ProviderRegistry registry(EnvSnapshot{}, {}, fake.detector());
  fake.set("claude-code", {DetectionState::Installed, "2.1.300", {}, {}, false});

  // First run: one "provider.detected" per provider, installed or not.
  auto [statuses, events] = registry.detect_all();
  using Row = std::tuple<std::string, std::optional<std::string>, ordered_json>;
  EXPECT_EQ(described(events),
            (std::vector<Row>{{"provider.detected", "claude-code", detected("claude-code", true, "2.1.300")},
                              {"provider.detected", "codex", detected("codex", false, std::nullopt)},
                              {"provider.detected", "gemini-cli", detected("gemini-cli", false, std::nullopt)}}));
  ASSERT_EQ(statuses.size(), 3u);
  for (const ProviderStatus& status : statuses) {
    ASSERT_TRUE(status.detection.has_value()) << status.id;
    EXPECT_EQ(status.detection_error_code, std::nullopt);
  }
  // What a run returns is also what the registry keeps for later readers.
  EXPECT_EQ(statuses, registry.snapshot());

  // Same state and version: no event, but the detection itself is replaced.
  fake.set("claude-code", {DetectionState::Installed, "2.1.300", {}, "refreshed", false});
  // Only the message differs from the first run, which shows that a message alone doesn't count as
  // a change.
  std::tie(statuses, events) = registry.detect_all();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(statuses[0].detection->message, "refreshed");

  // Entering the error state: "provider.detected" then "provider.error"; staying there: nothing.
  fake.set("codex",
           {DetectionState::Error, std::nullopt, "version_timeout", "The version check didn't finish in time.", false});
  // Codex goes from NotInstalled to Error. Its "installed" is false both times, so the detected
  // payload equals the one from the first run; the event comes from the change of state, not from
  // a change in the payload.
  std::tie(statuses, events) = registry.detect_all();
  EXPECT_EQ(described(events), (std::vector<Row>{{"provider.detected", "codex", detected("codex", false, std::nullopt)},
                                                 {"provider.error",
                                                  "codex",
                                                  {{"providerId", "codex"},
                                                   {"code", "version_timeout"},
                                                   {"message", "The version check didn't finish in time."}}}}));
  EXPECT_EQ(statuses[1].detection_error_code, "version_timeout");
  std::tie(statuses, events) = registry.detect_all();
  EXPECT_TRUE(events.empty());
  // The status keeps its error code on a repeated failure, even though no event announces it
  // again.
  EXPECT_EQ(statuses[1].detection_error_code, "version_timeout");

  // A version change alone, and an error without code or message.
  fake.set("claude-code", {DetectionState::Outdated, "2.1.100", {}, {}, false});
  // Leaving the error state gives a plain "provider.detected" and, as checked at the end, clears
  // the stored error code.
  fake.set("codex", {DetectionState::NotInstalled, {}, {}, {}, false});
  fake.set("gemini-cli", {DetectionState::Error, {}, {}, {}, false});
  std::tie(statuses, events) = registry.detect_all();
  // Outdated still counts as installed. The script gave gemini-cli neither code nor message, so
  // the "detection_failed" code and its text are the registry's own fallbacks.
  EXPECT_EQ(described(events),
            (std::vector<Row>{{"provider.detected", "claude-code", detected("claude-code", true, "2.1.100")},
                              {"provider.detected", "codex", detected("codex", false, std::nullopt)},
                              {"provider.detected", "gemini-cli", detected("gemini-cli", false, std::nullopt)},
                              {"provider.error",
                               "gemini-cli",
                               {{"providerId", "gemini-cli"},
                                {"code", "detection_failed"},
                                {"message", "The provider couldn't be checked."}}}}));
  EXPECT_EQ(statuses[1].detection_error_code, std::nullopt);
}

// A detector that throws costs only its own provider: the exception becomes an Error detection,
// and the neighbours on both sides keep their normal answers.
TEST(ProviderRegistry, CrashedDetectionIsIsolated) {
  testing::LogRecorder log;
  ScriptedDetector fake;
  fake.set("claude-code", {DetectionState::Installed, "2.1.300", {}, {}, false});
  Scripted broken;
  broken.crash = true;
  fake.set("codex", broken);
  ProviderRegistry registry(EnvSnapshot{}, {}, fake.detector());
  const auto [statuses, events] = registry.detect_all();

  EXPECT_EQ(statuses[0].detection->state, DetectionState::Installed);
  EXPECT_EQ(statuses[2].detection->state, DetectionState::NotInstalled);
  // The detector threw before outcome_of ran, so every value in this detection was filled in by
  // the registry.
  const ProviderDetection& crashed = *statuses[1].detection;
  EXPECT_EQ(crashed.provider_id, "codex");
  EXPECT_EQ(crashed.display_name, "Codex");
  EXPECT_EQ(crashed.state, DetectionState::Error);
  EXPECT_EQ(crashed.auth, AuthState::Unknown);
  EXPECT_EQ(crashed.display_path, std::nullopt);
  EXPECT_EQ(crashed.version, std::nullopt);
  EXPECT_EQ(crashed.minimum_version, std::nullopt);
  EXPECT_EQ(crashed.message, "Zephalt couldn't finish checking this provider.");
  EXPECT_FALSE(crashed.checked_at.empty());
  EXPECT_EQ(statuses[1].detection_error_code, "detection_crashed");
  // Three detected events plus one error. The error follows its own provider's detected event,
  // giving claude-code at 0, codex at 1, the codex error at 2 and gemini-cli at 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].payload.page_payload()["code"], "detection_crashed");

  const auto panicked = log.with_event("provider.detection_panicked", "ERROR");
  // One crash is logged once, with the provider id in its fields.
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0]["fields"]["provider_id"], "codex");
}

// A detector that holds Claude Code's detection until the test opens the gate.
struct GatedDetector {
  // Guards open and waiting. The two counters are atomic instead, because they are updated outside
  // this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // Never set back to false, so after one release later rounds pass straight through.
  bool open = false;
  int waiting = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  Detector detector() {
    return [this](const ProviderDescription& desc, const EnvSnapshot&) {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      // Raises the maximum without a lock. If now is 3 and seen is 1, the exchange stores 3; if
      // another thread stored 2 in between, the exchange fails, loads 2 into seen and tries again.
      // The loop ends once the stored value is at least now.
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      if (desc.id == "claude-code") {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        // The predicate is tested under the lock before sleeping, so a release that came earlier
        // isn't missed.
        changed.wait(lock, [&] { return open; });
      }
      // Counted down only after the gate, so a held check still counts as in flight.
      --in_flight;
      return outcome_of(desc, {DetectionState::Installed, "1.0.0", {}, {}, false});
    };
  }
  // Returns once a claude-code check has reached the gate, which proves that a detection is really
  // under way.
  void wait_until_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Each detection waits until all three have started, so checks run one after another would never
// get past the first; they finish in reverse order, and the statuses still keep the registry's.
TEST(ProviderRegistry, ProvidersAreCheckedSideBySideAndKeepTheirOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  // Shared by the three checks, like finished, and touched only under the mutex while they run.
  int started = 0;
  std::vector<std::string> finished;
  const std::vector<std::string> finishing_order{"gemini-cli", "codex", "claude-code"};
  ProviderRegistry registry(EnvSnapshot{}, {}, [&](const ProviderDescription& desc, const EnvSnapshot&) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    // Bounded only so that a run one at a time fails rather than hangs.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return started == 3; })) {
      // This answer has the Error state, so the comparison of states below fails when the checks
      // didn't overlap.
      return outcome_of(desc, {DetectionState::Error, {}, {}, "ran alone", false});
    }
    // The number already finished picks who may go next: at 0 it is gemini-cli, at 1 codex, at 2
    // claude-code. Each provider is added once, so the index stays below 3 while a check is
    // waiting.
    changed.wait(lock, [&] { return finishing_order[finished.size()] == desc.id; });
    finished.push_back(desc.id);
    changed.notify_all();
    return outcome_of(desc, {DetectionState::Installed, "1.0.0", {}, {}, false});
  });
  const auto [statuses, events] = registry.detect_all();
  EXPECT_EQ(finished, finishing_order);
  std::vector<std::pair<std::string, DetectionState>> got;
  for (const ProviderStatus& status : statuses) got.emplace_back(status.id, status.detection->state);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, DetectionState>>{{"claude-code", DetectionState::Installed},
                                                                      {"codex", DetectionState::Installed},
                                                                      {"gemini-cli", DetectionState::Installed}}));
  // Events must follow the registry's order as well, although the checks ended in reverse.
  std::vector<std::optional<std::string>> order;
  for (const NewEvent& event : events) order.push_back(event.correlation.provider_id);
  EXPECT_EQ(order, (std::vector<std::optional<std::string>>{"claude-code", "codex", "gemini-cli"}));
}

// The second call answers nothing and leaves the detector alone: codex is scripted as installed by
// then, yet the snapshot still shows NotInstalled.
TEST(ProviderRegistry, DetectAllUnlessDetectedRunsOnlyBeforeTheFirstDetection) {
  ScriptedDetector fake;
  ProviderRegistry registry(EnvSnapshot{}, {}, fake.detector());
  const auto first = registry.detect_all_unless_detected();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second.size(), 3u);
  fake.set("codex", {DetectionState::Installed, "0.172.0", {}, {}, false});
  EXPECT_FALSE(registry.detect_all_unless_detected().has_value());
  EXPECT_EQ(registry.snapshot()[1].detection->state, DetectionState::NotInstalled);
}

TEST(ProviderRegistry, SnapshotAnswersWhileADetectionRuns) {
  GatedDetector gate;
  ProviderRegistry registry(EnvSnapshot{}, {}, gate.detector());
  // Needs its own thread, because detect_all can't return while the gate is closed.
  std::thread detection([&] { (void)registry.detect_all(); });
  // Without this wait the snapshot could be taken before the detection began, and the test would
  // prove nothing.
  gate.wait_until_held();
  // The detection is held inside; the copy still comes, with the previous (initial) statuses.
  const auto during = registry.snapshot();
  gate.release();
  // Joined before the last snapshot, so that one is certain to see the finished run.
  detection.join();
  EXPECT_EQ(during, initial_statuses());
  for (const ProviderStatus& status : registry.snapshot()) EXPECT_TRUE(status.detection.has_value());
}

TEST(ProviderRegistry, OverlappingDetectionsRunOneAfterTheOtherAndBothAnswerCompleteLists) {
  GatedDetector gate;
  ProviderRegistry registry(EnvSnapshot{}, {}, gate.detector());
  // Sized up front, so each thread writes to its own element and the vector never reallocates
  // under them.
  std::vector<std::pair<std::vector<ProviderStatus>, std::vector<NewEvent>>> answers(4);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { answers[0] = registry.detect_all(); });
  // Makes sure the first caller's round is under way before the others are started.
  gate.wait_until_held();
  // The index is captured by value, since the loop changes it while the threads run.
  for (std::size_t i = 1; i < answers.size(); ++i) callers.emplace_back([&, i] { answers[i] = registry.detect_all(); });
  gate.release();
  for (std::thread& caller : callers) caller.join();

  // One round has three checks, and two rounds running together could go above that. It is only an
  // upper limit, as a round need not reach three at the same moment.
  EXPECT_LE(gate.most_in_flight.load(), 3);
  std::size_t events = 0;
  for (const auto& [statuses, round_events] : answers) {
    ASSERT_EQ(statuses.size(), 3u);
    for (const ProviderStatus& status : statuses) EXPECT_TRUE(status.detection.has_value());
    // Summed over all four answers, because the gated detector gives the same outcome each time
    // and later rounds should add nothing.
    events += round_events.size();
  }
  // Only the first round saw a change.
  EXPECT_EQ(events, 3u);
}

TEST(RecordDetectionEvents, StoresEachEventWithItsProviderOrLogsWhyNot) {
  ScriptedDetector fake;
  ProviderRegistry registry(EnvSnapshot{}, {}, fake.detector());
  // Nothing is scripted, so this is one "provider.detected" for each of the three providers, all
  // not installed.
  const auto events = registry.detect_all().second;

  {
    testing::LogRecorder log;
    // With no core there is nowhere to store events; a single warning covers the whole list and
    // carries its size.
    record_detection_events(nullptr, events);
    const auto skipped = log.with_event("provider.events_skipped", "WARN");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["fields"]["reason"], "core_unavailable");
    EXPECT_EQ(skipped[0]["fields"]["count"], 3);
    // An empty list logs nothing even without a core, so the count stays at 1.
    record_detection_events(nullptr, {});
    EXPECT_EQ(log.count("provider.events_skipped"), 1u);
  }

  testing::TempDir dir;
  auto core = testing::start_test_core(dir.path());
  ASSERT_TRUE(core.has_value()) << core.error().full_text();
  record_detection_events(core->get(), events);
  auto stored = [&] {
    // The lambda limits the database lock to the read, so it is released before the rows are
    // examined.
    core::DbLock db = (*core)->lock_db();
    return core::events::EventStore::recent(*db, 10, std::nullopt);
  }();
  ASSERT_TRUE(stored.has_value());
  std::vector<std::pair<std::optional<std::string>, ordered_json>> got;
  for (const auto& envelope : *stored) {
    // Rows of other kinds are skipped, so the comparison covers only the detection events.
    if (envelope.payload.kind() != core::events::EventKind::ProviderDetected) continue;
    EXPECT_EQ(envelope.source, core::events::EventSource::Core);
    got.emplace_back(envelope.correlation.provider_id, envelope.payload.page_payload());
  }
  // Newest first.
  EXPECT_EQ(got, (std::vector<std::pair<std::optional<std::string>, ordered_json>>{
                     {"gemini-cli", detected("gemini-cli", false, std::nullopt)},
                     {"codex", detected("codex", false, std::nullopt)},
                     {"claude-code", detected("claude-code", false, std::nullopt)}}));
}

TEST(ProviderRegistry, BuiltInAdaptersServeClaudeCodeOnly) {
  const ProviderRegistry registry{EnvSnapshot{}};
  const std::shared_ptr<AgentProvider> claude = registry.make_adapter("claude-code");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->id(), "claude-code");
  EXPECT_EQ(claude->display_name(), "Claude Code");
  // The adapter and the initial status must announce the same capabilities.
  EXPECT_EQ(claude->capabilities(), initial_statuses()[0].capabilities);
  // A provider the registry lists but has no adapter for answers null instead of failing.
  EXPECT_EQ(registry.make_adapter("codex"), nullptr);
  EXPECT_EQ(registry.make_adapter("gemini-cli"), nullptr);
}

}  // namespace
}  // namespace zephalt::providers
