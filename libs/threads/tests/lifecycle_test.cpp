// Changing a thread outside the agent's event stream: every write is one transaction whose events
// are published only after the commit, and a failed write leaves rows and log as they were.

#include <gtest/gtest.h>

#include <limits>

#include "../src/runtime_steps.hpp"
#include "support/core_harness.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/rows.hpp"

namespace zephalt::threads {
namespace {

using core::ThreadStatus;
using testing::ThreadBed;
using testing::TransactionProbe;

// One thread goes through creation, rename, status changes and resume. The probe is reset between
// steps so that its counts belong to the step under test, and each step starts from the row the
// last one left.
TEST(ThreadWrites, OneCommitEachAndEventsVisibleWhenPublished) {
  ThreadBed bed;
  TransactionProbe probe(*bed.core);

  const std::string id = bed.add_thread(ThreadStatus::Starting, "First");  // create + a test-side status update
  EXPECT_EQ(probe.published(), (std::vector<std::string>{"thread.created"}));
  // Two commits but one event: the test's own status update writes the row without recording
  // anything in the log.
  EXPECT_EQ(probe.commits(), 2);
  auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Starting);
  EXPECT_EQ(record.created_at, record.last_activity_at);

  probe.reset();
  // Outer spaces are cut and inner runs shrink to one space, so "  Second   name " is stored as
  // "Second name".
  ASSERT_TRUE(rename_thread(*bed.runtime, id, "  Second   name "));
  EXPECT_EQ(probe.commits(), 1);
  EXPECT_EQ(probe.published(), (std::vector<std::string>{"thread.renamed"}));
  EXPECT_EQ(bed.text("SELECT source FROM events ORDER BY seq DESC LIMIT 1"), "ui");
  EXPECT_EQ(bed.record(id).name, "Second name");

  probe.reset();
  // The tab counts as a space, which turns this into the stored name. The comparison has to come
  // after that clean-up, or the call would commit a change nobody can see.
  auto same = rename_thread(*bed.runtime, id, "Second\tname");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "Second name");
  EXPECT_EQ(probe.commits(), 0) << "an unchanged name writes nothing";
  EXPECT_TRUE(probe.published().empty());
  // A control character that isn't white space is refused and not stripped.
  EXPECT_EQ(rename_thread(*bed.runtime, id, "bell\a").error().code(), "invalid_name");

  probe.reset();
  // The context is built from the row once and reused. It supplies the thread, workspace and
  // provider ids that are read back from the event's columns at the end.
  const auto correlation = thread_event_context(bed.record(id));
  ASSERT_TRUE(RuntimeSteps::set_status(*bed.runtime, correlation, ThreadStatus::Idle, std::nullopt));
  // The first call moves starting to idle and records an event. This one keeps the status but
  // stores a new activity text, so it still commits: two commits, one event.
  ASSERT_TRUE(RuntimeSteps::set_status(*bed.runtime, correlation, ThreadStatus::Idle, "Still idle"));
  EXPECT_EQ(probe.commits(), 2);
  EXPECT_EQ(probe.published(), (std::vector<std::string>{"thread.status_changed"}))
      << "setting the current status records no change";
  EXPECT_EQ(bed.record(id).current_activity, "Still idle");

  // Resuming replaces the folder and the workspace name together with the status. The activity
  // text "Resuming" also becomes the detail of the status event.
  ASSERT_TRUE(RuntimeSteps::resume(*bed.runtime, id, "/moved/here", "moved", core::now_timestamp(), correlation));
  record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Starting);
  EXPECT_EQ(record.current_activity, "Resuming");
  EXPECT_EQ(record.cwd, "/moved/here");
  EXPECT_EQ(record.workspace_name, "moved");
  EXPECT_EQ(probe.unseen(), 0) << "every published event was already committed";

  const auto events = testing::all_events(*bed.core);
  const auto& last = events.back();
  EXPECT_EQ(last.type, "thread.status_changed");
  // Parsing into plain json makes the comparison independent of key order. The order itself is
  // checked in the last test of this file.
  EXPECT_EQ(nlohmann::json::parse(last.payload.dump()),
            nlohmann::json({{"threadId", id}, {"from", "idle"}, {"to", "starting"}, {"detail", "Resuming"}}));
  EXPECT_EQ(bed.text("SELECT thread_id || ' ' || workspace_id || ' ' || provider_id FROM events "
                     "ORDER BY seq DESC LIMIT 1"),
            id + " " + bed.workspace_id + " claude-code");
}

// The write is made to fail at two places in turn, first at the thread's row and then at the event
// log. Neither failure may leave half of the change behind.
TEST(ThreadWrites, AFailedWritePublishesNothingAndChangesNothing) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Idle);
  // The trigger fires only for a change to 'interrupted', the status that stop writes, so other
  // updates of the row still work.
  bed.exec(
      "CREATE TRIGGER refuse_interrupt BEFORE UPDATE OF status ON threads WHEN NEW.status = 'interrupted' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  TransactionProbe probe(*bed.core);
  // Counted after the thread was made, because its creation has already logged an event.
  const auto before_events = bed.number("SELECT count(*) FROM events");

  auto stopped = bed.runtime->stop(id, "Stopped by you");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "database_error");
  EXPECT_TRUE(probe.published().empty());
  EXPECT_EQ(bed.number("SELECT count(*) FROM events"), before_events);
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Idle);

  // The first trigger is dropped so that the next failure can come from the event insert alone.
  bed.exec(
      "DROP TRIGGER refuse_interrupt; CREATE TRIGGER refuse_events BEFORE INSERT ON events "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_FALSE(rename_thread(*bed.runtime, id, "Renamed"));
  EXPECT_EQ(bed.record(id).name, "Thread") << "the row change rolled back with the failed event";
  EXPECT_TRUE(probe.published().empty());
}

TEST(ThreadStop, OpenThreadsInterruptFinalOnesAreNotRunning) {
  ThreadBed bed;
  const std::string idle = bed.add_thread(ThreadStatus::Idle);
  ASSERT_TRUE(bed.runtime->stop(idle, "Stopped by you"));
  auto record = bed.record(idle);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, "Stopped by you");

  // Interrupted is among the final statuses, so stopping a thread twice fails the second time with
  // the same error.
  for (auto status : {ThreadStatus::Completed, ThreadStatus::Failed, ThreadStatus::Interrupted}) {
    auto stopped = bed.runtime->stop(bed.add_thread(status), "Stopped by you");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "thread_not_running");
    EXPECT_EQ(stopped.error().message(), "This thread isn't running. Resume it to continue.");
  }
  // A missing thread is reported as missing and not as one that isn't running.
  EXPECT_EQ(bed.runtime->stop(core::new_id(), "x").error().code(), "thread_not_found");
}

// These are the row and event helpers that the thread commands rely on, called here directly for
// their edge values.
TEST(ThreadRows, PendingCountSaturatesAndStatusEventsOnlyOnChange) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  const auto correlation = thread_event_context(bed.record(id));
  {
    auto db = bed.core->lock_db();
    // The largest unsigned value, 18446744073709551615, doesn't fit SQLite's signed 64-bit
    // integer. A plain conversion would give -1, which the table's check refuses, so the count
    // stops at 9223372036854775807.
    ASSERT_TRUE(set_pending_approvals(*db, id, std::numeric_limits<std::uint64_t>::max()));
  }
  EXPECT_EQ(bed.number("SELECT pending_approvals FROM threads"), std::numeric_limits<std::int64_t>::max());

  // Equal statuses give no event even though a detail is passed: a new detail alone is no status
  // change.
  EXPECT_TRUE(
      status_change_events(correlation, core::events::EventSource::Core, ThreadStatus::Idle, ThreadStatus::Idle, "x")
          .empty());
  auto events = status_change_events(correlation, core::events::EventSource::Provider, ThreadStatus::Idle,
                                     ThreadStatus::Thinking, std::nullopt);
  // An absent detail is written as null and the key stays. Comparing the dumped text also fixes
  // the order of the keys, which comparing parsed objects would not.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, core::events::EventSource::Provider);
  EXPECT_EQ(events[0].correlation, correlation);
  EXPECT_EQ(
      events[0].payload.page_payload().dump(),
      nlohmann::ordered_json({{"threadId", id}, {"from", "idle"}, {"to", "thinking"}, {"detail", nullptr}}).dump());
}

}  // namespace
}  // namespace zephalt::threads
