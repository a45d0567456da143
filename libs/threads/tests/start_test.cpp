// Starting the thread runtime: recovery of the threads a previous run left open, and the start
// without a core or without the permission engine.

#include <gtest/gtest.h>

#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::threads {
namespace {

using core::ThreadStatus;
using testing::ThreadBed;

// Collects the payloads of one thread's status changes as text. Parsing the dump again into the
// default nlohmann::json sorts the object keys, so the result compares equal to an expected value
// dumped the same way, whatever key order the event had.
std::vector<std::string> status_events_of(ThreadBed& bed, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& event : testing::all_events(*bed.core)) {
    if (event.type == "thread.status_changed" && event.payload["threadId"] == id) {
      out.push_back(nlohmann::json::parse(event.payload.dump()).dump());
    }
  }
  return out;
}

// One recovery pass meets a thread in each kind of state: open ones, closed ones, an archived one
// and one whose row refuses the update. What was set up before the pass tells a row that was
// skipped from one that was rewritten to the same value.
TEST(ThreadRecovery, OpenThreadsBecomeInterruptedOthersUntouched) {
  testing::LogRecorder logs;
  ThreadBed bed;
  const std::string running = bed.add_thread(ThreadStatus::RunningTool);
  // Starts the counter at 1, so the 0 expected later can only come from recovery.
  bed.exec("UPDATE threads SET pending_approvals = 1 WHERE id = '" + running + "'");
  const std::string call_requested = bed.add_tool_call(running, ToolCallStatus::Requested);
  const std::string call_running = bed.add_tool_call(running, ToolCallStatus::Running);
  const std::string call_done = bed.add_tool_call(running, ToolCallStatus::Completed);
  const std::string idle = bed.add_thread(ThreadStatus::Idle);
  const std::string broken = bed.add_thread(ThreadStatus::Thinking);
  const std::string completed = bed.add_thread(ThreadStatus::Completed);
  const std::string failed = bed.add_thread(ThreadStatus::Failed);
  const std::string interrupted = bed.add_thread(ThreadStatus::Interrupted);
  // Recovery resets the counter of a thread it handles to 0. The 3 must therefore survive if an
  // already interrupted thread is skipped.
  bed.exec("UPDATE threads SET pending_approvals = 3 WHERE id = '" + interrupted + "'");
  const std::string archived = bed.add_thread(ThreadStatus::Thinking);
  // The status stays Thinking, which is an open one, so only the archive time can be the reason
  // this thread is left alone.
  bed.exec("UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = '" + archived + "'");
  // The trigger fires on updates that name the status column, so it has to come after add_thread,
  // which sets the status with such an update.
  bed.exec("CREATE TRIGGER refuse_one BEFORE UPDATE OF status ON threads WHEN OLD.id = '" + broken +
           "' BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const std::string untouched_at =
      bed.text("SELECT group_concat(last_activity_at) FROM threads WHERE id IN ('" + completed + "', '" + failed +
               "', '" + interrupted + "', '" + archived + "')");

  bed.runtime->recover_unfinished_threads();

  const std::string activity = "Zephalt closed while this thread was running";
  auto record = bed.record(running);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, activity);
  EXPECT_EQ(record.pending_approvals, 0u);
  // The subquery fixes the order by seq before the statuses are joined; the requested and the
  // running call turn into cancelled, the completed one stays.
  EXPECT_EQ(bed.text("SELECT group_concat(status, ',') FROM (SELECT status FROM tool_calls WHERE thread_id = '" +
                     running + "' ORDER BY seq)"),
            "cancelled,cancelled,completed");
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls WHERE completed_at IS NOT NULL"), 2)
      << "the completed call had no end time and keeps none; the cancelled ones get one";
  // Comparing the whole list also proves that the thread got exactly one status event.
  EXPECT_EQ(
      status_events_of(bed, running),
      (std::vector<std::string>{
          nlohmann::json({{"threadId", running}, {"from", "running_tool"}, {"to", "interrupted"}, {"detail", activity}})
              .dump()}));
  // Idle counts as open too, although no tool or turn was under way.
  EXPECT_EQ(bed.record(idle).status, ThreadStatus::Interrupted);
  EXPECT_EQ(bed.record(broken).status, ThreadStatus::Thinking) << "its failure stops no other thread";
  EXPECT_EQ(bed.record(interrupted).pending_approvals, 3u);
  EXPECT_EQ(bed.record(archived).status, ThreadStatus::Thinking);
  EXPECT_EQ(bed.text("SELECT group_concat(last_activity_at) FROM threads WHERE id IN ('" + completed + "', '" + failed +
                     "', '" + interrupted + "', '" + archived + "')"),
            untouched_at);

  // The gate hears only of threads whose recovery went through, so the refused one is absent. Both
  // lists are sorted because the ids are generated and the order of recovery is not part of the
  // check.
  auto stopped = bed.gate->stopped();
  std::sort(stopped.begin(), stopped.end());
  std::vector<std::string> expected_stopped{running, idle};
  std::sort(expected_stopped.begin(), expected_stopped.end());
  EXPECT_EQ(stopped, expected_stopped);

  // The two entries are for the running and the idle thread. The log names the old status
  // "RunningTool", while the event payload says "running_tool".
  auto recovered = logs.with_event("thread.recovered", "WARN");
  ASSERT_EQ(recovered.size(), 2u);
  for (const auto& line : recovered) {
    if (line["fields"]["thread_id"] == running) {
      EXPECT_EQ(line["fields"]["from"], "RunningTool");
    }
  }
  auto failures = logs.with_event("thread.recovery_failed", "ERROR");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["fields"]["thread_id"], broken);
}

// Neither start can yield a runtime, the first for want of a core, the second for want of a
// permission service, yet both must return a filled provider map.
TEST(ThreadRuntimeStart, WithoutCoreOrEngineNoRuntimeButProvidersSynced) {
  testing::LogRecorder logs;
  int syncs = 0;
  // The counter shows at the end that each of the two starts ran the sync once. The entry has a
  // null provider, as only its id is looked at.
  auto sync = [&](ProviderMap& map) {
    ++syncs;
    map.insert("claude-code", ProviderEntry{std::nullopt, std::nullopt, nullptr, "Claude Code"});
  };
  permissions::ThreadAccessHandle access;
  auto no_core = start_thread_runtime(nullptr, sync, std::make_shared<testing::ScriptedGate>(), access);
  EXPECT_FALSE(no_core->runtime);
  EXPECT_EQ(no_core->providers->ids(), (std::vector<std::string>{"claude-code"}));
  EXPECT_EQ(logs.count("threads.start_failed"), 0u) << "no core: nothing is logged";

  testing::TempDir dir;
  auto core = testing::start_test_core(dir / "data").value();
  // Taken before the failing start and compared after it, to show that no event subscription is
  // left behind.
  const auto subscribers = core->events().subscriber_count();
  // The core is real this time, so the null service is the one thing missing.
  auto no_engine = start_thread_runtime(core, sync, std::shared_ptr<permissions::PermissionService>(), access);
  EXPECT_FALSE(no_engine->runtime);
  EXPECT_FALSE(no_engine->permissions);
  EXPECT_EQ(no_engine->providers->ids(), (std::vector<std::string>{"claude-code"}));
  EXPECT_EQ(syncs, 2);
  auto failed = logs.with_event("threads.start_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["reason"], "permission_engine_unavailable");
  EXPECT_EQ(failed[0]["target"], "zephalt_desktop_lib::thread_commands");
  EXPECT_EQ(core->events().subscriber_count(), subscribers);
  // The id belongs to no thread, but the error must speak of the absent runtime and not of an
  // unknown thread.
  EXPECT_EQ(access.thread(core::new_id()).error().code(), "threads_unavailable");
  core->shutdown();
}

}  // namespace
}  // namespace zephalt::threads
