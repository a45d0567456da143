// Answers to agent approval requests reach their thread: through the index and the approvals
// thread, to the live session, the pending count and the status.

#include <gtest/gtest.h>

#include "../src/runtime_steps.hpp"
#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::threads {
namespace {

using core::ApprovalDecision;
using core::ThreadStatus;
using testing::ScriptedSession;
using testing::ThreadBed;
using testing::TransactionProbe;

// Denied and expired both come back from decision() as Deny, so code that must tell them apart has
// to look at value() or log_form(). An expired request has value 6 and logs "Expired", yet the
// agent is told the same as for a denial.
TEST(ApprovalResolutionValue, DecisionAndLogForm) {
  EXPECT_EQ(ApprovalResolution::approved(ApprovalDecision::ApproveForWorkspace).value(), 3);
  EXPECT_EQ(ApprovalResolution::approved(ApprovalDecision::ApproveOnce).log_form(), "Approved(ApproveOnce)");
  EXPECT_EQ(ApprovalResolution::approved(ApprovalDecision::AllowViaRule).decision(), ApprovalDecision::AllowViaRule);
  EXPECT_EQ(ApprovalResolution::denied().log_form(), "Denied");
  EXPECT_EQ(ApprovalResolution::denied().decision(), ApprovalDecision::Deny);
  EXPECT_EQ(ApprovalResolution::expired().value(), 6);
  EXPECT_EQ(ApprovalResolution::expired().log_form(), "Expired");
  EXPECT_EQ(ApprovalResolution::expired().decision(), ApprovalDecision::Deny);
}

// Covers both arrival orders. When the answer comes first, take() parks it and returns nothing,
// and the later route() hands it over and clears it. When the route comes first, take() returns
// the thread id and uses the route up.
TEST(ApprovalIndexRoutes, EarlyResolutionsWaitWithdrawnOnesAreDropped) {
  ApprovalIndex index;
  EXPECT_FALSE(index.take({"r1", ApprovalResolution::denied()})) << "no route yet: parked";
  EXPECT_EQ(index.early_size(), 1u);
  EXPECT_EQ(index.route("r1", "t1"), ApprovalResolution::denied()) << "routing hands the early answer back";
  EXPECT_FALSE(index.is_routed("r1"));
  EXPECT_EQ(index.early_size(), 0u);

  EXPECT_FALSE(index.route("r2", "t2"));
  EXPECT_EQ(index.take({"r2", ApprovalResolution::expired()}), "t2");
  EXPECT_FALSE(index.is_routed("r2"));

  // Withdrawing must leave a different state from never having routed: an unknown id such as r1 is
  // parked by take(), while r3 is dropped. Without that difference, late expiries would use up
  // room in the bounded early queue.
  EXPECT_FALSE(index.route("r3", "t3"));
  index.withdraw("r3");
  EXPECT_FALSE(index.take({"r3", ApprovalResolution::expired()}));
  EXPECT_EQ(index.early_size(), 0u) << "a withdrawn request's expiry never clogs the early queue";

  // One more than the queue holds: after 257 answers the size equals the limit, early-0 is gone
  // and early-1 is still there, so the limit is 256 and eviction starts with the oldest.
  for (int i = 0; i < 257; ++i) {
    EXPECT_FALSE(index.take({"early-" + std::to_string(i), ApprovalResolution::denied()}));
  }
  EXPECT_EQ(index.early_size(), kEarlyApprovalLimit);
  EXPECT_FALSE(index.route("early-0", "t")) << "the oldest was dropped";
  EXPECT_EQ(index.route("early-1", "t"), ApprovalResolution::denied());
}

// A thread waiting on two approvals with a live scripted session.
struct WaitingThread {
  std::string id;
  std::shared_ptr<ThreadHandle> handle;
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();

  // Sets up the stored row and the in-memory state by hand, so the two must agree: a count of 2 in
  // the row and two entries in the map. `after` is the status to return to once both are answered.
  WaitingThread(ThreadBed& bed, std::optional<ThreadStatus> after) {
    id = bed.add_thread(ThreadStatus::WaitingForPermission);
    // Runs before the record is read for the handle, so the handle is built from a row that
    // already counts two approvals.
    bed.exec("UPDATE threads SET pending_approvals = 2 WHERE id = '" + id + "'");
    handle = RuntimeSteps::handle_for(*bed.runtime, bed.record(id));
    auto guard = handle->lock();
    handle->state().session = session;
    // The key is the request id used by the bus and the index. The first field is the id the
    // session is answered with, and the second is the text shown in the thread's activity.
    handle->state().pending_approvals.emplace("a-1", PendingApproval{"agent-1", "Run npm test"});
    handle->state().pending_approvals.emplace("a-2", PendingApproval{"agent-2", "Edit src/app.ts"});
    handle->state().status_after_approvals = after;
  }

  // handle_approval_resolved works on state guarded by the handle's lock, so the lock is taken
  // here and held for the whole call. Callers must not already hold it.
  core::Status resolve(ThreadBed& bed, const std::string& request, ApprovalResolution resolution) {
    auto guard = handle->lock();
    return bed.runtime->handle_approval_resolved(*handle, handle->state(), request, resolution);
  }
};

TEST(ApprovalApply, FirstChangesActivityLastRestoresStatus) {
  testing::LogRecorder logs;
  ThreadBed bed;
  WaitingThread thread(bed, ThreadStatus::Thinking);
  // Created after the setup, so the setup's own writes don't count towards the commits and events
  // checked below.
  TransactionProbe probe(*bed.core);

  ASSERT_TRUE(thread.resolve(bed, "a-1", ApprovalResolution::approved(ApprovalDecision::ApproveOnce)));
  auto record = bed.record(thread.id);
  EXPECT_EQ(record.pending_approvals, 1u);
  EXPECT_EQ(record.status, ThreadStatus::WaitingForPermission);
  EXPECT_EQ(record.current_activity, "Waiting for approval: Edit src/app.ts");
  // The count and the activity change in one commit. No event goes out because the status is still
  // WaitingForPermission; the last answer is what publishes one.
  EXPECT_TRUE(probe.published().empty());
  EXPECT_EQ(probe.commits(), 1);

  ASSERT_TRUE(thread.resolve(bed, "a-2", ApprovalResolution::expired()));
  record = bed.record(thread.id);
  EXPECT_EQ(record.pending_approvals, 0u);
  EXPECT_EQ(record.status, ThreadStatus::Thinking);
  EXPECT_EQ(record.current_activity, std::nullopt);
  EXPECT_EQ(probe.published(), (std::vector<std::string>{"thread.status_changed"}));
  EXPECT_EQ(thread.session->answers(), (std::vector<ScriptedSession::Answer>{{"agent-1", ApprovalDecision::ApproveOnce},
                                                                             {"agent-2", ApprovalDecision::Deny}}))
      << "an expired request is answered with deny";

  // a-2 is no longer pending, so the call succeeds without reaching the session, and the log count
  // below stays at 2.
  ASSERT_TRUE(thread.resolve(bed, "a-2", ApprovalResolution::denied())) << "a second answer changes nothing";
  EXPECT_EQ(thread.session->answers().size(), 2u);
  EXPECT_EQ(logs.count("thread.approval_resolved", "INFO"), 2u);
}

TEST(ApprovalApply, RefusedAnswerIsLoggedAndTheThreadStillUpdated) {
  testing::LogRecorder logs;
  ThreadBed bed;
  WaitingThread thread(bed, std::nullopt);
  // The session now rejects each answer. The failure is logged as a warning, while resolve still
  // returns success and the approvals still count down.
  thread.session->refuse_with(providers::ProviderCallError::unsupported());
  ASSERT_TRUE(thread.resolve(bed, "a-1", ApprovalResolution::denied()));
  ASSERT_TRUE(thread.resolve(bed, "a-2", ApprovalResolution::approved(ApprovalDecision::ApproveForThread)));
  EXPECT_EQ(bed.record(thread.id).status, ThreadStatus::Active) << "nothing to restore: active";
  EXPECT_EQ(logs.count("thread.approval_response_failed", "WARN"), 2u);

  // A thread whose session ended keeps its handle: answers still update it, without a session.
  WaitingThread ended(bed, ThreadStatus::Idle);
  {
    // The inner scope releases the lock before resolve takes it again.
    auto guard = ended.handle->lock();
    ended.handle->state().session.reset();
  }
  ASSERT_TRUE(ended.resolve(bed, "a-1", ApprovalResolution::denied()));
  ASSERT_TRUE(ended.resolve(bed, "a-2", ApprovalResolution::denied()));
  EXPECT_EQ(bed.record(ended.id).status, ThreadStatus::Idle);
  // The fixture keeps its own pointer to the session, so it can still be checked after the state
  // has dropped it.
  EXPECT_TRUE(ended.session->answers().empty());
}

TEST(ApprovalsThread, CarriesBusResolutionsToTheirThreadsAndEndsWithTheRuntime) {
  testing::TempDir dir;
  auto core = testing::start_test_core(dir / "data").value();
  auto gate = std::make_shared<testing::ScriptedGate>();
  permissions::ThreadAccessHandle access;
  // Counts are compared with this baseline because the core may already have subscribers.
  const auto subscribers_before = core->events().subscriber_count();
  auto state = start_thread_runtime(core, {}, std::shared_ptr<permissions::PermissionGate>(gate), access);
  ASSERT_TRUE(state->runtime);
  EXPECT_EQ(core->events().subscriber_count(), subscribers_before + 2) << "the approvals' and the runtime's own";
  auto runtime = state->runtime->runtime();

  NewThread t;
  t.id = core::new_id();
  t.name = "T";
  t.provider_id = "claude-code";
  t.provider_name = "Claude Code";
  t.workspace_id = core::new_id();
  t.workspace_name = "w";
  t.cwd = "/w";
  t.permission_mode = core::PermissionMode::Approve;
  t.created_at = "2026-01-01T00:00:00.000Z";
  ASSERT_TRUE(RuntimeSteps::create(*runtime, t));
  auto handle = RuntimeSteps::handle_for(*runtime, runtime->load_record(t.id).value());
  auto session = std::make_shared<ScriptedSession>();
  {
    auto guard = handle->lock();
    handle->state().session = session;
    handle->state().pending_approvals.emplace("req-late", PendingApproval{"agent-late", "late"});
    handle->state().pending_approvals.emplace("req-routed", PendingApproval{"agent-routed", "routed"});
    handle->state().status_after_approvals = ThreadStatus::Editing;
  }
  TransactionProbe probe(*core);
  auto record = [&](core::events::EventPayload payload) {
    // ASSERT_TRUE leaves only this lambda on failure, not the test, so a failed record shows up
    // again in the checks that follow.
    ASSERT_TRUE(core::EventLog::record(*core, core::events::NewEvent{{}, std::move(payload), {}}));
  };

  // Decided before the request was routed: parked, then applied when the worker routes it.
  record(core::events::ApprovalDenied{"req-late", t.id});
  // Routing before the approval is recorded lets the approvals thread find the thread id and apply
  // the answer itself. The empty result shows that nothing was parked for this request.
  EXPECT_FALSE(runtime->approvals().route("req-routed", t.id));
  record(core::events::ApprovalApproved{"req-routed", t.id, ApprovalDecision::ApproveForWorkspace});
  // The queue is in order: once the routed answer reached the session, the late one was parked.
  ASSERT_TRUE(testing::eventually([&] { return session->answers().size() == 1; }));
  {
    auto guard = handle->lock();  // the apply step holds this lock, so taking it waits for its end
  }
  EXPECT_EQ(runtime->load_record(t.id)->current_activity, "Waiting for approval: late");
  // The test plays the worker's part here: routing the request returns the parked denial, and
  // whoever routes it must apply it, as the approvals thread has already let it go.
  auto early = runtime->approvals().route("req-late", t.id);
  ASSERT_EQ(early, ApprovalResolution::denied());
  {
    auto guard = handle->lock();
    ASSERT_TRUE(runtime->handle_approval_resolved(*handle, handle->state(), "req-late", *early));
  }
  // The order is that of application, not of recording: the denial was recorded first but had to
  // wait for its route.
  EXPECT_EQ(session->answers(),
            (std::vector<ScriptedSession::Answer>{{"agent-routed", ApprovalDecision::ApproveForWorkspace},
                                                  {"agent-late", ApprovalDecision::Deny}}));
  EXPECT_EQ(runtime->load_record(t.id)->status, ThreadStatus::Editing);

  // The engine reads threads through the runtime once it has started.
  auto seen = access.thread(t.id);
  // Two checks in one: the lookup itself succeeded, and it found a thread.
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->name, "T");

  std::weak_ptr<ThreadRuntime> weak = runtime;
  // Both strong references held by the test must go before the runtime can end. Expiry is polled
  // for, since it need not be immediate.
  runtime.reset();
  state.reset();
  ASSERT_TRUE(testing::eventually([&] { return weak.expired(); }));
  // With the probe there were three above the baseline; the runtime's two are gone, which leaves
  // one.
  EXPECT_EQ(core->events().subscriber_count(), subscribers_before + 1) << "only the probe is left";
  // The access handle outlives the runtime and then reports an error instead of a thread.
  EXPECT_EQ(access.thread(t.id).error().code(), "threads_unavailable");
  core->shutdown();
}

}  // namespace
}  // namespace zephalt::threads
