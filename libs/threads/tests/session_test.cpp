// Agent sessions of a thread: the start and its ordering, the worker that applies the session's
// events, late events of ended sessions, sending messages, and every way a session ends.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../src/runtime_steps.hpp"
#include "../src/worker_steps.hpp"
#include "support/core_harness.hpp"
#include "support/failing_disk.hpp"
#include "support/log_recorder.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/threads/agent_text.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/worker_queue.hpp"

namespace zephalt::threads {
namespace {

using core::ThreadStatus;
using providers::ProviderCallError;
using providers::ThreadEvent;
using testing::LiveThread;
using testing::ScriptedSession;
using testing::ThreadBed;
using testing::TransactionProbe;
namespace ev = providers::event;
using Types = std::vector<std::string>;

// What a command's write waits at most for another program's hold on the database, and the room
// a loaded machine is given beyond a bound.
constexpr std::chrono::milliseconds kOneBusyWait{core::kBusyTimeoutMs};
constexpr std::chrono::seconds kRoom{3};

// The types of the thread's recorded events from the given sequence number on, oldest first.
Types events_since(ThreadBed& bed, const std::string& thread_id, std::int64_t after = 0) {
  Types types;
  for (const auto& e : testing::all_events(*bed.core)) {
    if (e.seq > after && e.payload.contains("threadId") && e.payload["threadId"] == thread_id) types.push_back(e.type);
  }
  return types;
}

std::uint64_t generation_of(const std::shared_ptr<ThreadHandle>& handle) {
  auto guard = handle->lock();
  return handle->state().generation;
}

bool is_live(const std::shared_ptr<ThreadHandle>& handle) {
  auto guard = handle->lock();
  return handle->state().session != nullptr;
}

TEST(SessionStart, WithoutAMessageTheThreadIsIdle) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  bed.exec("UPDATE threads SET error_code = 'old', error_message = 'old', model = 'sonnet' WHERE id = '" + id + "'");
  auto entry = bed.entry();
  entry.secret_reference = "vault:key";
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), entry, "prev-session", std::nullopt, std::nullopt));

  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Idle);
  EXPECT_EQ(record.error_code, std::nullopt);
  EXPECT_EQ(record.error_message, std::nullopt);
  EXPECT_EQ(events_since(bed, id), (Types{"thread.created", "thread.started", "thread.status_changed"}));

  const auto request = bed.provider->requests().at(0);
  EXPECT_EQ(request.thread_id, id);
  EXPECT_EQ(request.workspace_id, bed.workspace_id);
  EXPECT_EQ(request.working_folder, bed.workspace_root.string());
  EXPECT_EQ(request.model, "sonnet");
  EXPECT_EQ(request.resume_session_id, "prev-session");
  EXPECT_EQ(request.provider_option, "vault:key");

  EXPECT_EQ(bed.workers.names(), (Types{"zephalt-thread-" + id.substr(0, 8)}));
  const auto names = worker_thread_names(id);
  EXPECT_EQ(names.system, "zt-" + id.substr(0, 8));
  EXPECT_LE(names.system.size(), 15u) << "the system's limit for a thread name";

  auto handle = bed.runtime->find_handle(id);
  ASSERT_TRUE(handle);
  const auto generation = generation_of(handle);
  auto again = RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "hi", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "thread_already_running");
  EXPECT_EQ(again.error().message(), "This thread is already running.");
  EXPECT_EQ(generation_of(handle), generation);
  EXPECT_EQ(bed.provider->starts(), 1u);
}

TEST(SessionStart, TheFirstMessageIsStoredBeforeAnyAgentEventIsApplied) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  TransactionProbe probe(*bed.core);
  // Emitted from inside the agent's start, before the worker exists.
  bed.provider->emit_on_start({ev::Status{ThreadStatus::Thinking, "Reading"}});
  ASSERT_TRUE(
      RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Fix the build", "A notice"));
  ASSERT_TRUE(probe.wait_for("thread.status_changed", 2));
  EXPECT_EQ(events_since(bed, id), (Types{"thread.created", "thread.started", "agent.message", "agent.message",
                                          "thread.status_changed", "thread.status_changed"}));
  EXPECT_EQ(bed.text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT * FROM thread_messages "
                     "WHERE thread_id = '" +
                     id + "' ORDER BY seq)"),
            "system:A notice|user:Fix the build");
  EXPECT_EQ(bed.provider->session(0)->sent(), (Types{"Fix the build"}));
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Thinking);
  EXPECT_EQ(bed.text("SELECT group_concat(json_extract(payload, '$.to'), ',') FROM (SELECT * FROM events WHERE "
                     "type = 'thread.status_changed' AND thread_id = '" +
                     id + "' ORDER BY seq)"),
            "active,thinking");
}

TEST(SessionStart, AnAgentThatCannotStartLeavesTheThreadFailed) {
  testing::LogRecorder logs;
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  bed.provider->fail_starts(ProviderCallError::not_authenticated());
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "hello", std::nullopt));
  const auto [code, message] = ProviderCallError::not_authenticated().code_and_message("Claude Code");
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Failed);
  EXPECT_EQ(record.error_code, code);
  EXPECT_EQ(record.error_message, message);
  const auto events = testing::all_events(*bed.core);
  EXPECT_EQ(events.back().type, "thread.failed");
  EXPECT_EQ(nlohmann::json::parse(events.back().payload.dump()),
            nlohmann::json({{"threadId", id}, {"code", code}, {"message", message}}));
  EXPECT_EQ(bed.text("SELECT group_concat(DISTINCT source) FROM events WHERE thread_id = '" + id +
                     "' AND type <> 'thread.created'"),
            "core");
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages"), 0);
  EXPECT_FALSE(is_live(bed.runtime->find_handle(id)));
  EXPECT_EQ(logs.count("thread.session_start_failed", "WARN"), 1u);
}

TEST(SessionStart, AWorkerThatCannotBeCreatedStopsTheSession) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  bed.workers.refuse(true);
  auto started = RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "hello", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "thread_worker_failed");
  EXPECT_EQ(started.error().category(), core::ErrorKind::Internal);
  EXPECT_EQ(started.error().message(), "Zephalt couldn't start a worker for this thread.");
  EXPECT_EQ(bed.provider->session(0)->calls(), (Types{"stop"}));
  EXPECT_FALSE(is_live(bed.runtime->find_handle(id)));
}

TEST(SessionStart, AStartThatCannotBeRecordedIsReturnedAndTheSessionGoesOn) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  bed.exec(
      "CREATE TRIGGER refuse_start BEFORE INSERT ON events WHEN NEW.type = 'thread.started' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  ASSERT_FALSE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "hello", std::nullopt));
  EXPECT_TRUE(bed.provider->session(0)->calls().empty()) << "nothing was sent";
  auto handle = bed.runtime->find_handle(id);
  EXPECT_TRUE(is_live(handle)) << "the agent runs on";
  // Its end is recorded as any other: the row never keeps claiming a start.
  bed.provider->close(0);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  EXPECT_FALSE(is_live(handle));
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Failed);
}

TEST(SessionWorker, AFailedEventIsLoggedAndTheNextOneApplies) {
  testing::LogRecorder logs;
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, std::nullopt, std::nullopt));
  bed.exec(
      "CREATE TRIGGER refuse_tool BEFORE INSERT ON tool_calls WHEN NEW.tool = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::ToolRequested{"c1", "Boom", "Run boom"});
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  ASSERT_TRUE(probe.wait_for("thread.status_changed"));
  EXPECT_EQ(probe.published(), (Types{"thread.status_changed"})) << "nothing of the failed event was published";
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls"), 0);
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Thinking);
  const auto failed = logs.with_event("thread.event_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["thread_id"], id);
}

TEST(SessionWorker, EventsOfAnEndedSessionAreNeverApplied) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, std::nullopt, std::nullopt));
  auto handle = bed.runtime->find_handle(id);
  const auto first_generation = generation_of(handle);
  ASSERT_TRUE(bed.runtime->stop(id, "Stopped by you"));
  EXPECT_EQ(generation_of(handle), first_generation + 1);
  auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, "Stopped by you");

  // The old session keeps talking after its end, and again once a new session started.
  bed.provider->emit(0, ev::ToolRequested{"late", "Bash", "Run late"});
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(generation_of(handle), first_generation + 2);
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  bed.provider->emit(0, ev::Exited{1});
  ASSERT_TRUE(bed.workers.wait_finished(1)) << "the old worker ends at its session's exit";
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls"), 0);
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Idle) << "only the new session's start changed the thread";

  TransactionProbe probe(*bed.core);
  bed.provider->emit(1, ev::TurnCompleted{true});
  bed.provider->emit(1, ev::Exited{0});
  ASSERT_TRUE(probe.wait_for("thread.completed"));
  ASSERT_TRUE(bed.workers.wait_finished(2));
  bed.provider->emit(1, ev::Status{ThreadStatus::Thinking, std::nullopt});
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Completed);
  EXPECT_EQ(bed.workers.names().size(), 2u);
}

TEST(SessionWorker, AQueueThatClosesWithoutAnExitEndsTheThreadFailed) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, std::nullopt, std::nullopt));
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::TurnCompleted{true});
  bed.provider->close(0);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Failed);
  EXPECT_EQ(record.error_code, "provider_exited");
  EXPECT_EQ(record.error_message,
            "The provider stopped unexpectedly. The conversation is saved; resume the thread to continue.");
  EXPECT_EQ(probe.published(), (Types{"thread.status_changed", "thread.failed"}));
}

TEST(SessionWorker, AWorkerWhoseRuntimeIsGoneEndsWithoutWriting) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, std::nullopt, std::nullopt));
  TransactionProbe probe(*bed.core);
  bed.runtime.reset();
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  ASSERT_TRUE(bed.workers.wait_finished(1));
  EXPECT_EQ(probe.commits(), 0);
  EXPECT_EQ(bed.text("SELECT status FROM threads WHERE id = '" + id + "'"), "idle");
}

TEST(SessionWorker, TheQueueHoldsABoundedSizeJoinsDeltasAndClosesWithItsLastSender) {
  auto [sink, receiver] = make_worker_queue("t-1");
  // Deltas of one message join while they wait; another message's start a new entry.
  sink->emit(ev::MessageDelta{"m1", "Hel"});
  sink->emit(ev::MessageDelta{"m1", "lo"});
  sink->emit(ev::MessageDelta{"m2", "!"});
  EXPECT_EQ(receiver.depth(), 2u);
  EXPECT_EQ(receiver.receive(), ThreadEvent(ev::MessageDelta{"m1", "Hello"}));
  EXPECT_EQ(receiver.receive(), ThreadEvent(ev::MessageDelta{"m2", "!"}));
  EXPECT_EQ(receiver.bytes(), 0u);

  // A sender that finds the queue full waits for the worker: the queue never holds more than its
  // bound, and every event arrives in order.
  const std::string text(64 << 10, 'x');
  constexpr int kEvents = 3 * static_cast<int>(kQueueByteLimit >> 16);
  std::thread agent([&, sink = sink] {
    for (int i = 0; i < kEvents; ++i) sink->emit(ev::MessageCompleted{std::to_string(i), text});
    sink->emit(ev::Exited{3});
  });
  sink.reset();
  int received = 0;
  std::optional<ThreadEvent> last;
  while (auto event = receiver.receive()) {
    EXPECT_LE(receiver.bytes(), kQueueByteLimit);
    if (const auto* m = event->get_if<ev::MessageCompleted>()) {
      EXPECT_EQ(m->message_id, std::to_string(received));
    }
    ++received;
    last = std::move(event);
  }
  agent.join();
  EXPECT_EQ(received, kEvents + 1) << "every queued event arrives before the close";
  EXPECT_EQ(last, ThreadEvent(ev::Exited{3}));
}

TEST(SessionWorker, TheQueueHoldsABoundedNumberOfSmallEvents) {
  // Each event is a write of the worker's: what it holds is what a quit waits for.
  auto [sink, receiver] = make_worker_queue("t-1");
  constexpr int kEvents = static_cast<int>(kQueueEventLimit) + 100;
  std::atomic<bool> sent_all = false;
  std::thread agent([&, sink = sink] {
    for (int i = 0; i < kEvents; ++i) sink->emit(ev::MessageCompleted{std::to_string(i), "Small."});
    sent_all = true;
  });
  sink.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (receiver.depth() < kQueueEventLimit && !sent_all && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(sent_all) << "the agent waits once the queue holds its number of events";
  EXPECT_EQ(receiver.depth(), kQueueEventLimit);
  int received = 0;
  while (auto event = receiver.receive()) {
    EXPECT_LE(receiver.depth(), kQueueEventLimit);
    EXPECT_EQ(event->get_if<ev::MessageCompleted>()->message_id, std::to_string(received));
    ++received;
  }
  agent.join();
  EXPECT_EQ(received, kEvents);
}

TEST(SessionWorker, AnEventOfACallNeverWaitsForRoom) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Idle);
  auto handle = RuntimeSteps::handle_for(*bed.runtime, bed.record(id));
  const ThreadEvent big(ev::MessageCompleted{"m", std::string(64 << 10, 'x')});
  struct Case {
    std::string name;
    std::function<void(providers::EventSink&)> send;
  };
  const std::vector<Case> cases{
      // An emit while its caller holds the lock the worker needs to make room.
      {"under a handle lock",
       [&](providers::EventSink& sink) {
         auto guard = handle->lock();
         sink.emit(big);
       }},
      // What a call on the session emits on its caller's thread (an interrupt's outcome), while
      // the worker waits for another program's hold on the database.
      {"from a call", [&](providers::EventSink& sink) { sink.emit_control(big); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sink, receiver] = make_worker_queue(id);
    while (receiver.bytes() + queued_bytes(big) <= kQueueByteLimit) sink->emit(big);
    auto emitted = std::async(std::launch::async, [&, sink = sink] { c.send(*sink); });
    const bool returned = emitted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the emit waited for room";
    EXPECT_GT(receiver.bytes(), kQueueByteLimit) << "the event went in past the bound";
    // A sender that waited is let go, so that a failure ends.
    while (!returned && emitted.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      (void)receiver.receive();
    }
  }
}

TEST(SessionWorker, AWriteThatFindsTheDatabaseBusyIsTriedAgainUntilItGoesThrough) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  testing::WriteAttempts attempts(*bed.core);
  // Another program holds the database.
  testing::DatabaseHold hold(bed.core->config().database_path);
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::MessageCompleted{"m1", "Done."});
  ASSERT_TRUE(attempts.wait(2)) << "the write met the lock and was tried again";
  hold.release();

  ASSERT_TRUE(probe.wait_for("agent.message"));
  bed.provider->emit(0, ev::TurnCompleted{true});
  ASSERT_TRUE(probe.wait_for("thread.status_changed"));
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm1'"), 1);
  EXPECT_EQ(probe.published(), (Types{"agent.message", "thread.status_changed"}));
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Idle);
  EXPECT_EQ(record.error_code, std::nullopt);
}

// A command that wants the thread's handle while the worker retries a held database costs the
// worker time, never its event: the command goes first between attempts and the event is stored
// once the database takes writes.
TEST(SessionWorker, ACommandWantingTheHandleDuringAHoldLetsTheWorkerKeepItsEvent) {
  struct Case {
    std::string name;
    std::function<void(ThreadBed&, const std::string&)> command;
  };
  const std::vector<Case> cases = {
      {"opening the thread's stream",
       [](ThreadBed& bed, const std::string& id) {
         (void)RuntimeSteps::open_stream(*bed.runtime, id, [](const ThreadEvent&) { return true; });
       }},
      // Its own write waits for the database within its bound and fails; the worker's event stays.
      {"a send", [](ThreadBed& bed, const std::string& id) { (void)send_message(*bed.runtime, id, "More"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadBed bed;
    const std::string id = bed.add_thread(ThreadStatus::Starting);
    ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
    TransactionProbe probe(*bed.core);
    testing::WriteAttempts attempts(*bed.core);
    testing::DatabaseHold hold(bed.core->config().database_path);
    bed.provider->emit(0, ev::MessageCompleted{"m1", "Said during the hold."});
    ASSERT_TRUE(attempts.wait(2)) << "the worker tries its write again";

    auto commanded = std::async(std::launch::async, [&] { c.command(bed, id); });
    const bool answered = commanded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    hold.release();
    ASSERT_TRUE(answered) << "the command waited behind the worker's retries";

    ASSERT_TRUE(probe.wait_for("agent.message")) << "published: " << probe.published().size();
    EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm1'"), 1);
    const auto shown = get_thread(*bed.runtime, id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->error_code, std::nullopt) << shown->error_message.value_or("");
    EXPECT_EQ(bed.record(id).error_code, std::nullopt);
  }
}

TEST(SessionWorker, AStopWhileAnotherProgramHoldsTheDatabaseEndsTheAgentAndAnswersWithinItsBound) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::MessageCompleted{"m0", "Stored before the hold."});
  ASSERT_TRUE(probe.wait_for("agent.message"));
  testing::WriteAttempts attempts(*bed.core);
  testing::DatabaseHold hold(bed.core->config().database_path);
  bed.provider->emit(0, ev::MessageCompleted{"m1", "Written while the database is held."});
  ASSERT_TRUE(attempts.wait(2)) << "the worker tries its write again";

  // The worker would go on trying for a minute; the stop waits for one busy wait of its own (the
  // worker gives way within one attempt), with room for a loaded machine.
  auto stopping = std::async(std::launch::async, [&] { return stop_thread(*bed.runtime, id); });
  const bool answered = stopping.wait_for(kOneBusyWait + kRoom) == std::future_status::ready;
  EXPECT_EQ(bed.provider->session(0)->calls(), (Types{"send", "stop"})) << "the agent was ended at once";
  hold.release();
  ASSERT_TRUE(answered) << "the stop waited for the worker's retries";
  const auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << "the thread did stop: " << stopped.error().full_text();
  EXPECT_EQ(stopped->status, ThreadStatus::Interrupted) << "the answer shows the thread stopped before it is recorded";
  EXPECT_EQ(stopped->current_activity, std::string(kStoppedByYou));

  // Once the database takes writes, the end is recorded, with the error of the output it lost.
  bed.provider->close(0);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, std::string(kStoppedByYou));
  EXPECT_EQ(record.error_code, "events_not_saved");
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm0'"), 1)
      << "what was stored stays";
}

TEST(SessionWorker, AStopOrAnInterruptReachesTheAgentBeforeCommandsThatWaitForTheDatabase) {
  struct Case {
    std::string call;  // the agent's call the control makes
    std::function<core::Result<ThreadView>(ThreadRuntime&, std::string_view)> control;
    std::string_view activity;
  };
  const std::vector<Case> cases{{"stop", stop_thread, kStoppedByYou},
                                {"interrupt", interrupt_thread, kInterruptedByYou}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ThreadBed bed;
    bed.providers->insert("claude-code", bed.entry());
    const std::string id = bed.add_thread(ThreadStatus::Starting);
    ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
    // An agent that doesn't confirm the interrupt is ended by its session.
    bed.provider->session(0)->on_interrupt([&]() -> providers::CallResult<providers::InterruptOutcome> {
      bed.provider->emit_control(0, ev::Error{std::string(ev::kInterruptUnconfirmedCode), "Not confirmed.", true});
      return providers::InterruptOutcome::SessionEnded;
    });
    testing::WriteAttempts creating(*bed.core, "INSERT INTO threads");
    std::optional<testing::DatabaseHold> hold(std::in_place, bed.core->config().database_path);
    // The worker waits for the database with a message, and three creates with their threads.
    bed.provider->emit(0, ev::MessageCompleted{"m1", "Written while the database is held."});
    CreateThreadRequest request;
    request.provider_id = "claude-code";
    request.workspace_id = bed.workspace_id;
    request.prompt = "Go";
    std::vector<std::future<core::Result<ThreadView>>> creates;
    for (int i = 0; i < 3; ++i) {
      creates.push_back(std::async(std::launch::async, [&] { return create_thread(*bed.runtime, request); }));
    }
    ASSERT_TRUE(creating.wait(1)) << "a create waits for the database";

    // The agent is asked at once: well within one busy wait of a command, which the control must
    // not wait behind (an agent of its own then has its own bounds to end).
    auto controlling = std::async(std::launch::async, [&] { return c.control(*bed.runtime, id); });
    EXPECT_TRUE(bed.provider->session(0)->wait_called(c.call, std::chrono::milliseconds(3500)))
        << "the control waited for the database before it asked the agent";
    // Its answer waits for no other command's busy wait: a stop's own end, or an interrupt's look at
    // the thread, takes its turns at the connection between the creates' attempts.
    const bool answered = controlling.wait_for(kOneBusyWait + kRoom) == std::future_status::ready;
    hold.reset();
    ASSERT_TRUE(answered) << "the answer waited behind the creates' busy waits";
    const auto shown = controlling.get();
    ASSERT_TRUE(shown) << shown.error().full_text();
    EXPECT_EQ(shown->status, ThreadStatus::Interrupted);
    EXPECT_EQ(shown->current_activity, std::string(c.activity));
    for (auto& create : creates) (void)create.get();
  }
}

TEST(SessionWorker, OutputLostToAFullDiskPutsAnErrorOnTheThreadRecordedOnceWritesWork) {
  testing::FailingDisk disk;
  std::mutex mutex;
  std::condition_variable changed;
  bool marked = false;
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  (void)bed.runtime->add_stream_subscriber(id, [&](const ThreadEvent& event) {
    if (const auto* delta = event.get_if<ev::MessageDelta>(); delta && delta->message_id == "m2") {
      std::lock_guard lock(mutex);
      marked = true;
      changed.notify_all();
    }
    return true;
  });
  TransactionProbe probe(*bed.core);

  // The disk fills during a turn: its message and its end can't be stored.
  const std::uint64_t generation = bed.runtime->unsaved_generation();
  disk.set_full(true);
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  bed.provider->emit(0, ev::MessageCompleted{"m1", "Lost words."});
  bed.provider->emit(0, ev::TurnCompleted{true});
  // Streamed once the worker took the others; kept until its message is stored.
  bed.provider->emit(0, ev::MessageDelta{"m2", "Kept."});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return marked; }));
  }
  EXPECT_GT(disk.refused(), 0);
  EXPECT_TRUE(probe.published().empty());
  EXPECT_EQ(bed.record(id).error_code, std::nullopt) << "nothing could be written yet";
  auto shown = get_thread(*bed.runtime, id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->error_code, "events_not_saved") << "the thread's view shows it meanwhile";
  EXPECT_EQ(shown->error_message, "Some of Claude Code's output couldn't be saved: the disk is full.");
  const std::uint64_t kept = bed.runtime->unsaved_generation();
  EXPECT_NE(kept, generation) << "a watcher learns the thread shows an error no event tells of";

  // Once writes work, the thread carries the error, once, and the status the lost end set.
  disk.set_full(false);
  ASSERT_TRUE(probe.wait_for("thread.failed"));
  auto record = bed.record(id);
  EXPECT_EQ(record.error_code, "events_not_saved");
  EXPECT_EQ(record.error_message, "Some of Claude Code's output couldn't be saved: the disk is full.");
  EXPECT_EQ(record.status, ThreadStatus::Idle) << "not left on the status before the lost turn end";
  // The event is published at the commit; the counter moves just after it, on the worker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bed.runtime->unsaved_generation() == kept && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(bed.runtime->unsaved_generation(), kept) << "and that it is recorded";
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant'"), 0);
  // A later turn that goes well stores the text kept meanwhile and leaves the error; the agent's end
  // while the disk is full again is recorded once it clears.
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  bed.provider->emit(0, ev::TurnCompleted{true});
  ASSERT_TRUE(probe.wait_for("thread.status_changed", 3));
  EXPECT_EQ(bed.record(id).error_code, "events_not_saved");
  EXPECT_EQ(bed.text("SELECT content FROM thread_messages WHERE provider_message_id = 'm2'"), "Kept.");
  disk.set_full(true);
  bed.provider->emit(0, ev::Exited{0});
  ASSERT_TRUE(disk.wait_refused(1));
  disk.set_full(false);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  EXPECT_EQ(probe.published(),
            (Types{"thread.status_changed", "thread.failed", "thread.status_changed", "agent.message",
                   "thread.status_changed", "thread.status_changed", "thread.completed"}));
  record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Completed);
  EXPECT_EQ(record.error_code, "events_not_saved");
}

TEST(SessionStart, ACreateThatMeetsAHeldDatabaseOnceTheAgentRunsAnswersWithTheThread) {
  ThreadBed bed;
  bed.providers->insert("claude-code", bed.entry());
  // Another program takes the database just as the agent starts.
  std::optional<testing::DatabaseHold> hold;
  bed.provider->on_start([&] { hold.emplace(bed.core->config().database_path); });
  TransactionProbe probe(*bed.core);
  CreateThreadRequest request;
  request.provider_id = "claude-code";
  request.workspace_id = bed.workspace_id;
  request.prompt = "Go";
  const auto created = create_thread(*bed.runtime, request);
  if (hold) hold->release();
  ASSERT_TRUE(created) << "a retry would run the task twice: " << created.error().full_text();
  ASSERT_EQ(bed.provider->starts(), 1u);
  EXPECT_EQ(bed.provider->session(0)->sent(), (Types{"Go"})) << "the agent got the task";

  // Once the database takes writes, the thread shows that what the start couldn't write is lost.
  ASSERT_TRUE(probe.wait_for("thread.failed"));
  const auto record = bed.record(created->id);
  EXPECT_EQ(record.status, ThreadStatus::Active);
  EXPECT_EQ(record.error_code, "events_not_saved");
}

TEST(SessionStart, AnEndKeptWhileTheDatabaseRefusedItIsRecordedBeforeAResume) {
  testing::FailingDisk disk;
  ThreadBed bed;
  bed.providers->insert("claude-code", bed.entry());
  LiveThread t(bed, ThreadStatus::Active);
  t.apply_ok(ev::ToolRequested{"a", "Bash", "Run a"});
  disk.set_full(true);
  (void)t.with_state(
      [&](ThreadHandleState& s) { return bed.runtime->end_session(*t.handle, s, session_end::Exited{1}); });
  disk.set_full(false);

  const auto resumed = resume_thread(*bed.runtime, t.id, std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().full_text();
  EXPECT_EQ(bed.provider->starts(), 1u);
  EXPECT_EQ(bed.text("SELECT status FROM tool_calls" + t.where()), "cancelled") << "the old session's call is closed";
  EXPECT_EQ(bed.gate->stopped(), (Types{t.id})) << "its thread-scoped grants are revoked";
  EXPECT_EQ(bed.number("SELECT count(*) FROM events WHERE type = 'thread.failed'"), 1) << "its exit is told";
}

TEST(SessionInterrupt, TheAgentsConfirmationBehindItsOutputInterruptsTheTurn) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  std::mutex mutex;
  std::condition_variable changed;
  bool confirmed = false;
  (void)bed.runtime->add_stream_subscriber(id, [&](const ThreadEvent& event) {
    if (const auto* delta = event.get_if<ev::MessageDelta>(); delta && delta->message_id == "confirmation") {
      std::lock_guard lock(mutex);
      confirmed = true;
      changed.notify_all();
    }
    return true;
  });
  // The agent's confirmation reaches its session only once the worker took the output before it,
  // as the agent's pipe delivers it. The session's own wait is left out: the worker's pace is the
  // machine's, and what counts is that the interrupt lets it go on (with the handle held it never
  // could).
  constexpr int kOutput = 50;
  bed.provider->session(0)->on_interrupt([&]() -> providers::CallResult<providers::InterruptOutcome> {
    for (int i = 0; i < kOutput; ++i) bed.provider->emit(0, ev::MessageCompleted{"m" + std::to_string(i), "Output."});
    bed.provider->emit(0, ev::MessageDelta{"confirmation", "."});
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return confirmed; })) {
      return providers::InterruptOutcome::TurnInterrupted;
    }
    return providers::InterruptOutcome::SessionEnded;
  });
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  ASSERT_TRUE(probe.wait_for("thread.status_changed"));

  const auto interrupted = interrupt_thread(*bed.runtime, id);
  ASSERT_TRUE(interrupted) << interrupted.error().full_text();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(confirmed) << "the worker could take the agent's output while the interrupt waited";
  }
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Idle);
  EXPECT_EQ(record.current_activity, std::string(kInterruptedByYou));
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE content = 'Output.'"), kOutput);
}

// A started thread, thinking, whose worker waits to store a message while another program holds
// the database.
class ThinkingUnderAHold : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
    probe.emplace(*bed.core);
    bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
    ASSERT_TRUE(probe->wait_for("thread.status_changed"));
    testing::WriteAttempts attempts(*bed.core);
    hold.emplace(bed.core->config().database_path);
    bed.provider->emit(0, ev::MessageCompleted{"m1", "Written while the database is held."});
    ASSERT_TRUE(attempts.wait(2)) << "the worker waits for the database";
  }

  // The interrupt's answer, then the thread's view and its list entry.
  void interrupt_and_look(std::vector<ThreadView>& views) {
    const auto interrupted = interrupt_thread(*bed.runtime, id);
    ASSERT_TRUE(interrupted) << interrupted.error().full_text();
    const auto shown = get_thread(*bed.runtime, id);
    const auto listed = list_threads(*bed.runtime, std::nullopt, false);
    ASSERT_TRUE(shown && listed && listed->size() == 1);
    views = {*interrupted, *shown, listed->front()};
  }

  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  std::optional<TransactionProbe> probe;
  std::optional<testing::DatabaseHold> hold;
};

TEST_F(ThinkingUnderAHold, AnAgentEndedForWantOfAConfirmationShowsTheTurnInterruptedMeanwhile) {
  // As the agent's session does when the agent doesn't confirm: its error goes to the thread from
  // the interrupt's own thread, and the agent is ended before the answer.
  bed.provider->session(0)->on_interrupt([&]() -> providers::CallResult<providers::InterruptOutcome> {
    bed.provider->emit_control(0, ev::Error{std::string(ev::kInterruptUnconfirmedCode), "Not confirmed.", true});
    return providers::InterruptOutcome::SessionEnded;
  });
  const std::uint64_t generation = bed.runtime->unsaved_generation();

  std::vector<ThreadView> views;
  ASSERT_NO_FATAL_FAILURE(interrupt_and_look(views));
  for (const ThreadView& view : views) {
    EXPECT_EQ(view.status, ThreadStatus::Interrupted) << "the answer and every view show the end meanwhile";
    EXPECT_EQ(view.current_activity, std::string(kInterruptedByYou));
  }
  EXPECT_NE(bed.runtime->unsaved_generation(), generation) << "the window learns of it";
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Thinking) << "nothing could be recorded yet";

  // Once the database takes writes, the worker stores what it held and ends the session as the
  // user interrupted it; the agent's exit after that changes nothing.
  hold.reset();
  bed.provider->emit(0, ev::Exited{137});
  bed.provider->close(0);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, std::string(kInterruptedByYou));
  EXPECT_EQ(record.error_code, std::nullopt);
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm1'"), 1);
  EXPECT_EQ(bed.runtime->find_handle(id)->unsaved_stop(), std::nullopt) << "the views show the record again";
}

TEST_F(ThinkingUnderAHold, AConfirmedInterruptShowsTheTurnInterruptedMeanwhile) {
  bed.provider->session(0)->on_interrupt([]() -> providers::CallResult<providers::InterruptOutcome> {
    return providers::InterruptOutcome::TurnInterrupted;
  });
  const std::uint64_t generation = bed.runtime->unsaved_generation();

  std::vector<ThreadView> views;
  ASSERT_NO_FATAL_FAILURE(interrupt_and_look(views));
  for (const ThreadView& view : views) {
    EXPECT_EQ(view.status, ThreadStatus::Idle) << "the answer and every view show the turn interrupted meanwhile";
    EXPECT_EQ(view.current_activity, std::string(kInterruptedByYou));
  }
  EXPECT_NE(bed.runtime->unsaved_generation(), generation) << "the window learns of it";
  EXPECT_EQ(bed.record(id).status, ThreadStatus::Thinking) << "nothing could be recorded yet";

  // Once the database takes writes, the worker writes it; the views show the record again (the
  // worker lets go of what it showed meanwhile once its write has committed, so both are waited for).
  hold.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((bed.record(id).status != ThreadStatus::Idle || bed.runtime->find_handle(id)->interrupt_status()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Idle);
  EXPECT_EQ(record.current_activity, std::string(kInterruptedByYou));
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm1'"), 1);
  EXPECT_EQ(bed.runtime->find_handle(id)->interrupt_status(), std::nullopt);
  // A later status of the agent's is shown as recorded.
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  ASSERT_TRUE(probe->wait_for("thread.status_changed", 3));
  EXPECT_EQ(get_thread(*bed.runtime, id)->status, ThreadStatus::Thinking);
}

// Starts a thread whose agent confirms an interrupt, and waits until it has streamed "Half an ans"
// of its answer while thinking.
void start_half_answer(ThreadBed& bed, std::string& id) {
  id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  bed.provider->session(0)->on_interrupt([]() -> providers::CallResult<providers::InterruptOutcome> {
    return providers::InterruptOutcome::TurnInterrupted;
  });
  auto streamed = std::make_shared<std::promise<void>>();
  (void)bed.runtime->add_stream_subscriber(id, [streamed, done = false](const ThreadEvent& event) mutable {
    if (!done && event.get_if<ev::MessageDelta>() != nullptr) {
      done = true;
      streamed->set_value();
    }
    return true;
  });
  TransactionProbe probe(*bed.core);
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  ASSERT_TRUE(probe.wait_for("thread.status_changed"));
  bed.provider->emit(0, ev::MessageDelta{"m1", "Half an ans"});
  ASSERT_EQ(streamed->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// An interrupt or a stop while another program holds the database answers within one write's
// bound; the text the agent streamed so far is kept, not lost, and stored once the database takes
// writes again, with no error on the thread: by the worker, or by a quit that comes first.
TEST(KeptText, AnInterruptOrAStopUnderAHoldStoresTheTextSoFarOnceTheDatabaseTakesWrites) {
  struct Case {
    const char* name;
    bool stop;
    ThreadStatus after;
    std::string_view activity;
    bool quit = false;
  };
  for (const Case& c : {Case{"interrupt", false, ThreadStatus::Idle, kInterruptedByYou},
                        Case{"stop", true, ThreadStatus::Interrupted, kStoppedByYou},
                        Case{"stop, then a quit", true, ThreadStatus::Interrupted, kStoppedByYou, true}}) {
    SCOPED_TRACE(c.name);
    ThreadBed bed;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(start_half_answer(bed, id));

    std::optional<testing::DatabaseHold> hold(std::in_place, bed.core->config().database_path);
    const auto answered = c.stop ? stop_thread(*bed.runtime, id) : interrupt_thread(*bed.runtime, id);
    ASSERT_TRUE(answered) << answered.error().full_text();
    EXPECT_EQ(answered->status, c.after);
    EXPECT_EQ(answered->error_code, std::nullopt) << "nothing is lost: the text waits for the database";
    EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant'"), 0);

    if (c.quit) {
      // The quit begins while the database is still held, so its worker records nothing more; the
      // hold ends before the quit reaches the thread, which stores the text itself.
      bed.runtime->begin_closing();
      hold.reset();
      bed.provider->close(0);
      ASSERT_TRUE(bed.runtime->stop_on_quit(id, core::kThreadStopReasonAppClosed));
      EXPECT_EQ(
          bed.text("SELECT coalesce(group_concat(content, '|'), '') FROM thread_messages WHERE role = 'assistant'"),
          "Half an ans");
      EXPECT_EQ(bed.runtime->find_handle(id)->unsaved_error(), std::nullopt) << "nothing is lost";
      ASSERT_TRUE(bed.workers.wait_finished(1));
      continue;
    }
    hold.reset();
    if (c.stop) bed.provider->close(0);  // the stopped agent is gone
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant'") == 0 ||
            bed.record(id).status != c.after) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(bed.text("SELECT coalesce(group_concat(content, '|'), '') FROM thread_messages WHERE role = 'assistant'"),
              "Half an ans");
    const auto record = bed.record(id);
    EXPECT_EQ(record.status, c.after);
    EXPECT_EQ(record.current_activity, std::string(c.activity));
    EXPECT_EQ(record.error_code, std::nullopt);
    EXPECT_EQ(get_thread(*bed.runtime, id)->error_code, std::nullopt);
    if (!c.stop) bed.provider->close(0);
    ASSERT_TRUE(bed.workers.wait_finished(1));
  }
}

// The worker takes an event of the agent's while an interrupt under a hold keeps the text so far,
// then waits for the database to store that text first; a stop meanwhile ends the session. The
// text stays kept for the session's end and is stored once the database takes writes.
TEST(KeptText, AStopWhileTheWorkerWaitsToStoreAnInterruptsTextKeepsIt) {
  ThreadBed bed;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_half_answer(bed, id));

  std::optional<testing::DatabaseHold> hold(std::in_place, bed.core->config().database_path);
  std::optional<testing::WriteAttempts> attempts(std::in_place, *bed.core);
  auto interrupting = std::async(std::launch::async, [&] { return interrupt_thread(*bed.runtime, id); });
  ASSERT_TRUE(attempts->wait(1)) << "the interrupt tries its write";
  // The worker takes this while the interrupt holds the thread, and applies it after.
  bed.provider->emit(0, ev::Status{ThreadStatus::Thinking, std::nullopt});
  const auto interrupted = interrupting.get();
  ASSERT_TRUE(interrupted) << interrupted.error().full_text();
  attempts.emplace(*bed.core);
  ASSERT_TRUE(attempts->wait(2)) << "the worker tries to store the kept text";
  const auto stopped = stop_thread(*bed.runtime, id);
  ASSERT_TRUE(stopped) << stopped.error().full_text();
  attempts.reset();
  hold.reset();
  bed.provider->close(0);

  ASSERT_TRUE(bed.workers.wait_finished(1));
  EXPECT_EQ(bed.text("SELECT coalesce(group_concat(content, '|'), '') FROM thread_messages WHERE role = 'assistant'"),
            "Half an ans");
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.current_activity, std::string(kStoppedByYou));
  EXPECT_EQ(record.error_code, std::nullopt) << record.error_message.value_or("");
}

// The quit's deadline passes while the worker's write, between its attempts on a held database,
// has let the quit take the thread first: the thread says the hold, not the quit, cost that output.
TEST(SessionQuit, AWriteTheQuitCutsWhileAnotherProgramHoldsTheDatabaseBlamesTheHold) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  ASSERT_TRUE(RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Go", std::nullopt));
  std::optional<testing::DatabaseHold> hold(std::in_place, bed.core->config().database_path);
  {
    testing::WriteAttempts attempts(*bed.core);
    bed.provider->emit(0, ev::MessageCompleted{"m1", "Said under the hold."});
    ASSERT_TRUE(attempts.wait(1)) << "the worker tries its write";
  }
  const auto handle = bed.runtime->find_handle(id);
  ASSERT_NE(handle, nullptr);
  // Another caller counts as waiting for the thread until let go: the worker gives way at its next
  // pause and takes the thread back only after that caller, once the quit has done its part.
  std::promise<void> waiting;
  std::promise<void> let_go;
  std::thread other([&] {
    const auto guard = handle->lock_after([&] {
      waiting.set_value();
      let_go.get_future().wait();
    });
  });
  waiting.get_future().wait();
  auto quitting =
      std::async(std::launch::async, [&] { return bed.runtime->stop_on_quit(id, core::kThreadStopReasonAppClosed); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!handle->unsaved_error() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  let_go.set_value();
  other.join();
  const auto quit = quitting.get();
  EXPECT_TRUE(quit) << quit.error().full_text();
  hold.reset();
  bed.provider->close(0);
  ASSERT_TRUE(bed.workers.wait_finished(1));
  EXPECT_EQ(handle->unsaved_error(),
            "Some of Claude Code's output couldn't be saved: another program kept the database busy for too long.");
}

TEST(SessionEnd, AnEndsOwnErrorLeavesTheErrorOfLostOutput) {
  testing::FailingDisk disk;
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Active);
  disk.set_full(true);
  (void)t.with_state([&](ThreadHandleState& s) {
    WorkerSteps::apply_or_keep(*bed.runtime, *t.handle, s, ThreadEvent(ev::MessageCompleted{"m", "Lost."}));
    return true;
  });
  disk.set_full(false);
  // The lost output is recorded first, then the end, which has an error of its own.
  ASSERT_TRUE(t.with_state(
      [&](ThreadHandleState& s) { return bed.runtime->end_session(*t.handle, s, session_end::Exited{1}); }));
  const auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Failed);
  EXPECT_EQ(record.error_code, "events_not_saved") << "the thread goes on saying that output was lost";
  EXPECT_EQ(bed.number("SELECT count(*) FROM events WHERE type = 'thread.failed'"), 2);
}

TEST(SessionSend, ChecksAndARefusedMessage) {
  testing::LogRecorder logs;
  ThreadBed bed;
  const std::string idle = bed.add_thread(ThreadStatus::Idle);
  EXPECT_EQ(send_message(*bed.runtime, idle, "hi").error().code(), "thread_not_running") << "no handle";
  EXPECT_EQ(send_message(*bed.runtime, idle, "  ").error().code(), "invalid_prompt");

  LiveThread t(bed, ThreadStatus::Idle);
  auto view = send_message(*bed.runtime, t.id, "Run the tests  \n");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, ThreadStatus::Active);
  EXPECT_EQ(t.session->sent(), (Types{"Run the tests"}));

  t.with_state([](ThreadHandleState& s) { s.pending_approvals.emplace("a", PendingApproval{"r", "x"}); });
  auto waiting = send_message(*bed.runtime, t.id, "more");
  EXPECT_EQ(waiting.error().code(), "thread_waiting_for_permission");
  EXPECT_EQ(waiting.error().message(),
            "This thread is waiting for a permission decision. Answer it or interrupt the turn first.");
  t.with_state([](ThreadHandleState& s) { s.pending_approvals.clear(); });

  bed.exec("UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = '" + t.id + "'");
  EXPECT_EQ(send_message(*bed.runtime, t.id, "more").error().code(), "thread_archived");
  bed.exec("UPDATE threads SET archived_at = NULL WHERE id = '" + t.id + "'");

  t.session->refuse_with(ProviderCallError::io("pipe closed"));
  ASSERT_TRUE(send_message(*bed.runtime, t.id, "again"));
  const auto [code, message] = ProviderCallError::io("pipe closed").code_and_message("Claude Code");
  const auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Failed);
  EXPECT_EQ(record.error_code, code);
  EXPECT_EQ(record.error_message, message);
  EXPECT_EQ(bed.text("SELECT content FROM thread_messages WHERE thread_id = '" + t.id + "' ORDER BY seq DESC LIMIT 1"),
            "again")
      << "the user's message stays stored";
  EXPECT_EQ(logs.count("thread.send_failed", "WARN"), 1u);
  EXPECT_EQ(send_message(*bed.runtime, t.id, "after").error().code(), "thread_not_running");
}

TEST(SessionEnd, FinalStatusByReason) {
  testing::LogRecorder logs;
  ThreadBed bed;
  const std::string code0 =
      "The provider stopped unexpectedly (exit code 0). The conversation is saved; resume the thread to continue.";
  struct Case {
    std::string name;
    SessionEnd reason;
    ThreadStatus previous;
    bool pending;
    ThreadStatus status;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> activity;
    Types published;
  };
  const Types completed{"thread.status_changed", "thread.completed"};
  const Types failed{"thread.status_changed", "thread.failed"};
  const std::vector<Case> cases = {
      {"exit 0 after the turn", session_end::Exited{0}, ThreadStatus::Idle, false, ThreadStatus::Completed,
       std::nullopt, std::nullopt, std::nullopt, completed},
      {"exit 0 waiting for the user", session_end::Exited{0}, ThreadStatus::WaitingForUser, false,
       ThreadStatus::Completed, std::nullopt, std::nullopt, std::nullopt, completed},
      {"exit 0 paused", session_end::Exited{0}, ThreadStatus::Paused, false, ThreadStatus::Completed, std::nullopt,
       std::nullopt, std::nullopt, completed},
      {"exit 0 while thinking", session_end::Exited{0}, ThreadStatus::Thinking, false, ThreadStatus::Failed,
       "provider_exited", code0, std::nullopt, failed},
      {"exit 2 while idle", session_end::Exited{2}, ThreadStatus::Idle, false, ThreadStatus::Failed, "provider_exited",
       provider_exited_message(2), std::nullopt, failed},
      {"no exit code", session_end::Exited{std::nullopt}, ThreadStatus::Idle, false, ThreadStatus::Failed,
       "provider_exited", provider_exited_message(std::nullopt), std::nullopt, failed},
      {"exit 0 with an approval pending", session_end::Exited{0}, ThreadStatus::WaitingForPermission, true,
       ThreadStatus::Failed, "provider_exited", code0, std::nullopt, failed},
      {"agent failure", session_end::Failed{"provider_io_error", "It broke."}, ThreadStatus::Active, false,
       ThreadStatus::Failed, "provider_io_error", "It broke.", std::nullopt, failed},
      {"stopped",
       session_end::Stopped{"Stopped by you"},
       ThreadStatus::RunningTool,
       true,
       ThreadStatus::Interrupted,
       std::nullopt,
       std::nullopt,
       "Stopped by you",
       {"thread.status_changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveThread t(bed, c.previous);
    if (c.pending) {
      t.with_state([&](ThreadHandleState& s) {
        s.pending_approvals.emplace("req-1", PendingApproval{"agent-1", "x"});
      });
      EXPECT_FALSE(bed.runtime->approvals().route("req-1", t.id));
      bed.exec("UPDATE threads SET pending_approvals = 1 WHERE id = '" + t.id + "'");
    }
    const auto generation = generation_of(t.handle);
    TransactionProbe probe(*bed.core);
    ASSERT_TRUE(t.with_state([&](ThreadHandleState& s) { return bed.runtime->end_session(*t.handle, s, c.reason); }));
    const auto record = bed.record(t.id);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(record.error_message, c.message);
    EXPECT_EQ(record.current_activity, c.activity);
    EXPECT_EQ(record.pending_approvals, 0u);
    EXPECT_EQ(probe.published(), c.published);
    EXPECT_EQ(probe.commits(), 1);
    EXPECT_EQ(bed.text("SELECT group_concat(DISTINCT source) FROM events WHERE thread_id = '" + t.id +
                       "' AND type <> 'thread.created'"),
              "core");
    EXPECT_EQ(generation_of(t.handle), generation + 1);
    EXPECT_FALSE(is_live(t.handle));
    EXPECT_FALSE(bed.runtime->approvals().is_routed("req-1"));
    EXPECT_EQ(bed.gate->stopped().back(), t.id) << "the engine expires what the thread left pending";
    const bool exited = std::holds_alternative<session_end::Exited>(c.reason);
    Types expected_calls;
    if (c.pending && !exited) expected_calls.push_back("respond agent-1 deny");
    if (!exited) expected_calls.push_back("stop");
    EXPECT_EQ(t.session->calls(), expected_calls) << "withdrawn approvals are denied before the agent stops";
  }
  EXPECT_EQ(logs.count("thread.session_ended", "INFO"), cases.size());
}

TEST(SessionEnd, StopCancelsToolCallsAndStoresUnfinishedText) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Active);
  t.apply_ok(ev::ToolRequested{"a", "Bash", "Run a"});
  t.apply_ok(ev::ToolRequested{"b", "Bash", "Run b"});
  t.apply_ok(ev::ToolStarted{"a"});
  t.apply_ok(ev::ToolStarted{"b"});
  t.apply_ok(ev::MessageDelta{"m", "half an ans"});
  t.session->refuse_with(ProviderCallError::session_ended());
  const auto before = bed.number("SELECT max(seq) FROM events");

  ASSERT_TRUE(bed.runtime->stop(t.id, "Stopped by you"));
  EXPECT_EQ(bed.text("SELECT group_concat(DISTINCT status) FROM tool_calls" + t.where()), "cancelled");
  EXPECT_EQ(bed.number("SELECT count(DISTINCT completed_at) FROM tool_calls" + t.where()), 1);
  EXPECT_EQ(bed.text("SELECT content FROM thread_messages" + t.where()), "half an ans");
  EXPECT_EQ(events_since(bed, t.id, before), (Types{"agent.message", "thread.status_changed"}))
      << "the buffered text is stored before the final status";
  EXPECT_EQ(t.streamed.back(), ThreadEvent(ev::MessageCompleted{"m", "half an ans"}));
  EXPECT_TRUE(t.with_state([](ThreadHandleState& s) {
    return s.open_tool_calls.empty() && s.message_buffers.empty() && !s.status_after_approvals;
  }));
  EXPECT_EQ(logs.count("thread.terminate_failed", "WARN"), 1u) << "a failed stop is logged, the end goes on";
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Interrupted);
  EXPECT_EQ(bed.runtime->stop(t.id, "Stopped by you").error().code(), "thread_not_running");
}

}  // namespace
}  // namespace zephalt::threads
