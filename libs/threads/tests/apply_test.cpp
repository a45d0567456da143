// Applying a live session's events to its thread: the rows, the recorded events, the stream of
// assistant text, tool calls and changed files, and the agent's approval requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/text_cells.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/threads/agent_text.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/rows.hpp"

namespace zephalt::threads {
namespace {

using core::ThreadStatus;
using providers::ThreadEvent;
using testing::ScriptedSession;
using testing::ThreadBed;
using testing::TransactionProbe;
using LiveThread = testing::LiveThread;
namespace ev = providers::event;
using Types = std::vector<std::string>;

// An action as an agent would send it. Its thread, workspace and provider match no live thread:
// the runtime has to put the real ones in before the gate evaluates it, which the first
// AgentApprovals test checks.
permissions::NormalizedAction command_action(std::string summary) {
  permissions::NormalizedAction action;
  action.id = core::new_id();
  action.thread_id = "someone-else";
  action.workspace_id = "elsewhere";
  action.provider_id = "other";
  action.action = permissions::CommandAction{"npm test", {"npm", "test"}, "/w"};
  action.summary = std::move(summary);
  action.requested_at = "2026-01-01T00:00:00.000Z";
  return action;
}

// Takes one thread through a whole session, from its start to its exit. The cases build on each
// other, so their order matters: the completed message needs the delta before it, and the tool's
// start and completion need its request.
TEST(ApplyEvents, EachKindWritesInOneTransactionAndPublishesAfterCommit) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Starting);
  TransactionProbe probe(*bed.core);
  const std::string sid = core::new_id();
  struct Case {
    ThreadEvent event;
    int commits;
    Types published;
  };
  // Most rows commit once and publish what they recorded. A delta is only buffered, usage moves
  // the totals without an event, and a tool's start or completion publishes two events from one
  // commit because the thread's status moves with the call.
  const std::vector<Case> cases = {
      {ev::SessionStarted{sid, "sonnet"}, 1, {"thread.status_changed"}},
      {ev::Status{ThreadStatus::Thinking, "Planning"}, 1, {"thread.status_changed"}},
      {ev::MessageDelta{"m1", "Hel"}, 0, {}},
      {ev::MessageCompleted{"m1", ""}, 1, {"agent.message"}},
      {ev::ToolRequested{"c1", "Bash", "Run npm test"}, 1, {"tool.requested"}},
      {ev::ToolStarted{"c1"}, 1, {"tool.started", "thread.status_changed"}},
      {ev::ToolCompleted{"c1", true, "passed"}, 1, {"tool.completed", "thread.status_changed"}},
      {ev::FileChanged{"src/a.ts", providers::FileChangeKind::Created}, 1, {"file.created"}},
      {ev::Usage{{1, 2, 3}}, 1, {}},
      {ev::ApprovalRequired{"r1", command_action("Run npm test")}, 0, {}},  // allowed: answered only
      {ev::Error{"overloaded", "Try later", true}, 1, {"provider.error"}},
      {ev::TurnCompleted{true}, 1, {"thread.status_changed"}},
      {ev::Exited{0}, 1, {"thread.status_changed", "thread.completed"}},
  };
  for (const auto& c : cases) {
    // The probe starts from nothing for each event, so its counts belong to that event alone. A
    // failed apply ends the test, as the later cases rely on the state this one leaves.
    probe.reset();
    ASSERT_TRUE(t.apply(c.event)) << c.event.kind_name();
    EXPECT_EQ(probe.commits(), c.commits) << c.event.kind_name();
    EXPECT_EQ(probe.published(), c.published) << c.event.kind_name();
  }
  EXPECT_EQ(probe.unseen(), 0) << "every event was committed before it was published";
  const auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Completed);
  EXPECT_EQ(record.provider_session_id, sid);
  // The completion came with an empty text, so the row holds what the delta had buffered.
  EXPECT_EQ(bed.text("SELECT content FROM thread_messages" + t.where()), "Hel");
  // DISTINCT folds the sources of these events into one word: a single event recorded under
  // another source would add a second one to the result.
  EXPECT_EQ(bed.text("SELECT group_concat(DISTINCT source) FROM events" + t.where() +
                     " AND type IN ('tool.requested', 'file.created', 'provider.error', 'agent.message')"),
            "provider");
  // Without DISTINCT, a lone "core" also shows that the completion was recorded exactly once; two
  // rows would read "core,core".
  EXPECT_EQ(bed.text("SELECT group_concat(source) FROM events" + t.where() + " AND type = 'thread.completed'"), "core");
}

// The agent's session id follows the latest well-formed one, while the model is written once and
// then kept. A bad value in either field is left out without failing the event, so the other field
// is still stored.
TEST(ApplyEvents, SessionStartedKeepsAStoredModelAndOnlyWellFormedIds) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Active);
  const std::string first = core::new_id();
  const std::string second = core::new_id();
  t.apply_ok(ev::SessionStarted{first, " bad model! "});
  auto record = bed.record(t.id);
  EXPECT_EQ(record.provider_session_id, first);
  EXPECT_EQ(record.model, std::nullopt) << "an invalid model is dropped";
  EXPECT_EQ(record.status, ThreadStatus::Active) << "only a starting thread becomes active";

  t.apply_ok(ev::SessionStarted{second, "--dangerous"});
  EXPECT_EQ(bed.record(t.id).model, std::nullopt) << "a model that reads as an option is dropped";
  // The spaces around the model are trimmed before it is stored. The "opus" that follows finds a
  // stored model and changes nothing.
  t.apply_ok(ev::SessionStarted{second, " claude-sonnet-4.5 "});
  t.apply_ok(ev::SessionStarted{second, "opus"});
  record = bed.record(t.id);
  EXPECT_EQ(record.provider_session_id, second);
  EXPECT_EQ(record.model, "claude-sonnet-4.5") << "a stored model is never replaced";

  // An id that reads as an option and a shell command: the event still succeeds, the id stored
  // before stays, and the refusal is logged once.
  t.apply_ok(ev::SessionStarted{"--resume-all; rm -rf", std::nullopt});
  EXPECT_EQ(bed.record(t.id).provider_session_id, second) << "a malformed id is never stored";
  EXPECT_EQ(logs.count("thread.session_id_rejected", "WARN"), 1u);
}

TEST(ApplyEvents, StatusRules) {
  ::setenv("ZEPHALT_LOG", "debug", 1);
  // The level is in the environment just while the recorder is built: the DEBUG record read below
  // has to be captured, and the tests that run later in this process mustn't inherit the setting.
  testing::LogRecorder logs;
  ::unsetenv("ZEPHALT_LOG");
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Active);
  TransactionProbe probe(*bed.core);

  // An agent can't complete its thread through a status event: the status is logged and dropped
  // without a transaction. The way to Completed is the session's exit, as in the first test.
  t.apply_ok(ev::Status{ThreadStatus::Completed, std::nullopt});
  EXPECT_EQ(probe.commits(), 0);
  EXPECT_EQ(logs.with_event("thread.status_ignored", "DEBUG").at(0)["fields"]["status"], "Completed");

  // The agent retrying its model service says so while it waits.
  t.apply_ok(ev::Status{ThreadStatus::Recovering, "Retrying after a rate limit (attempt 1 of 10)"});
  auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Recovering);
  EXPECT_EQ(record.current_activity, "Retrying after a rate limit (attempt 1 of 10)");

  // The detail goes in with spaces around it, a line break and a token. It is stored trimmed, with
  // the break and the space after it folded into one space.
  t.apply_ok(ev::Status{ThreadStatus::RunningCommand, "  curl -H 'Authorization: Bearer abcdefghijklmnop'\n x"});
  record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::RunningCommand);
  EXPECT_EQ(record.current_activity, "curl -H 'Authorization: Bearer [REDACTED]' x")
      << "details are clipped and redacted";

  // The pending approval is put straight into the state, without a gate request or a stored wait.
  // The entry alone is enough for the next status to be held back.
  t.with_state([](ThreadHandleState& s) { s.pending_approvals.emplace("a", PendingApproval{"r", "x"}); });
  probe.reset();
  t.apply_ok(ev::Status{ThreadStatus::Testing, std::nullopt});
  EXPECT_EQ(probe.commits(), 0) << "while waiting only the status to restore moves";
  EXPECT_EQ(t.with_state([](ThreadHandleState& s) { return s.status_after_approvals; }), ThreadStatus::Testing);

  // Neither a reported status nor the end of a turn takes a thread out of Paused, though the end
  // of a turn takes a thinking thread to Idle.
  LiveThread paused(bed, ThreadStatus::Paused);
  paused.apply_ok(ev::Status{ThreadStatus::Thinking, std::nullopt});
  paused.apply_ok(ev::TurnCompleted{true});
  EXPECT_EQ(bed.record(paused.id).status, ThreadStatus::Paused);
}

// Each retry of the agent moves the activity the thread shows while its status stays recovering:
// no event is recorded for that, so the runtime notes the thread for the window's watcher.
TEST(ApplyEvents, RetriesMoveTheActivityWithoutAnEventAndAreNoted) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Active);
  // A second thread that reports the same status at every step: it must not turn up among the
  // noted threads.
  LiveThread other(bed, ThreadStatus::Thinking);
  const std::string changes =
      "SELECT count(*) FROM events WHERE thread_id = '" + t.id + "' AND type = 'thread.status_changed'";
  // Status events are counted from here, so whatever setting the thread up recorded doesn't
  // matter.
  const std::int64_t before = bed.number(changes);
  struct Step {
    ThreadStatus status;
    std::optional<std::string> detail;
    std::int64_t changes;  // the thread's status events recorded by this step
    bool noted;
  };
  // Entering Recovering is a status change and records an event. After that a new text, or the
  // loss of the text, is noted without an event, and the same text again does neither. Leaving for
  // Thinking is a status change once more, so it isn't noted.
  const std::vector<Step> steps{
      {ThreadStatus::Recovering, "Retrying after an API error (attempt 1 of 10)", 1, false},
      {ThreadStatus::Recovering, "Retrying after an API error (attempt 2 of 10)", 0, true},
      {ThreadStatus::Recovering, "Retrying after an API error (attempt 2 of 10)", 0, false},
      {ThreadStatus::Recovering, "Retrying after an API error (attempt 7 of 10)", 0, true},
      {ThreadStatus::Recovering, std::nullopt, 0, true},
      {ThreadStatus::Thinking, std::nullopt, 1, false},
  };
  std::int64_t recorded = before;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    t.apply_ok(ev::Status{step.status, step.detail});
    other.apply_ok(ev::Status{ThreadStatus::Thinking, std::nullopt});
    const auto record = bed.record(t.id);
    EXPECT_EQ(record.status, step.status);
    EXPECT_EQ(record.current_activity, step.detail);
    recorded += step.changes;
    EXPECT_EQ(bed.number(changes), recorded);
    // Taking the list empties it, so a step sees only what it noted itself: the repeated attempt 2
    // must find nothing left from the step before it.
    EXPECT_EQ(bed.runtime->quiet_changes().take(), step.noted ? Types{t.id} : Types{});
  }
}

// Deltas are joined in memory under their message's id, and the completion writes the one row.
// When the completion has a text of its own, that text is stored instead of the joined deltas.
TEST(ApplyEvents, DeltasBufferAndCompletionsStoreOnce) {
  ThreadBed bed;
  LiveThread t(bed);
  TransactionProbe probe(*bed.core);
  t.apply_ok(ev::MessageDelta{"m1", "Hello, "});
  t.apply_ok(ev::MessageDelta{"m1", "world"});
  EXPECT_EQ(probe.commits(), 0) << "deltas never touch the database";
  t.apply_ok(ev::MessageCompleted{"m1", ""});
  // "draft" reaches the stream but not the database: the completion's "final" replaces it.
  t.apply_ok(ev::MessageDelta{"m2", "draft"});
  t.apply_ok(ev::MessageCompleted{"m2", "final"});
  t.apply_ok(ev::MessageCompleted{"m3", " \n\t "});
  // The inner query sorts by seq so that the joined text lists the messages in the order they were
  // stored.
  EXPECT_EQ(bed.text("SELECT group_concat(provider_message_id || '=' || content || '/' || role, '|') FROM "
                     "(SELECT * FROM thread_messages" +
                     t.where() + " ORDER BY seq)"),
            "m1=Hello, world/assistant|m2=final/assistant")
      << "a blank completion stores nothing";
  ASSERT_EQ(t.streamed.size(), 6u) << "every delta and completion is streamed";
  // The first completion arrived empty and is streamed with the joined text, so whoever follows
  // the stream gets the whole message from it. The blank one at index 5 is streamed as it came,
  // though it stores no row.
  EXPECT_EQ(t.streamed[2], ThreadEvent(ev::MessageCompleted{"m1", "Hello, world"}));
  EXPECT_EQ(t.streamed[5], ThreadEvent(ev::MessageCompleted{"m3", " \n\t "}));
  EXPECT_TRUE(t.with_state([](ThreadHandleState& s) { return s.message_buffers.empty(); }));
}

TEST(ApplyEvents, MessageSizeLimits) {
  ThreadBed bed;
  LiveThread t(bed);
  // A delta that would take the buffer past 2 MiB is dropped whole, yet still streamed.
  t.apply_ok(ev::MessageDelta{"m", std::string(kMaxMessageBytes - 1, 'a')});
  // The buffer holds 2,097,151 bytes here. "bc" would make 2,097,153 and is dropped rather than
  // split; the "d" after it fits exactly and brings the buffer to 2,097,152.
  t.apply_ok(ev::MessageDelta{"m", "bc"});
  t.apply_ok(ev::MessageDelta{"m", "d"});
  EXPECT_EQ(t.streamed.size(), 3u);
  EXPECT_EQ(t.with_state([](ThreadHandleState& s) { return s.message_buffers.at("m").text.size(); }), kMaxMessageBytes);
  // Stored when the turn ends or is interrupted, saying that it was cut.
  ASSERT_TRUE(
      t.with_state([&](ThreadHandleState& s) { return bed.runtime->flush_message_buffers(*t.handle, s, true); }));
  const std::string cut =
      bed.text("SELECT content FROM thread_messages" + t.where() + " AND provider_message_id = 'm'");
  // The buffered text is at the limit, not past it, and a text of that size alone gets no notice,
  // as the last check of this test shows. The notice comes from the dropped delta, which has to be
  // remembered apart from the length.
  EXPECT_EQ(cut.size(), kMaxMessageBytes + kTruncationNotice.size());
  EXPECT_TRUE(cut.ends_with(kTruncationNotice));

  // 3,000,000 bytes of two-byte characters after one ASCII byte: byte 2,097,152 is inside a
  // character, so the cut comes one byte earlier.
  std::string big = "a";
  while (big.size() + 2 < 3'000'000) big += "\xC3\xA9";
  // The loop stops at 2,999,999 bytes: the "a" and 1,499,999 two-byte characters. This last byte
  // makes it 3,000,000.
  big += "z";
  ASSERT_EQ(big.size(), 3'000'000u);
  t.apply_ok(ev::MessageCompleted{"big", big});
  const std::string stored =
      bed.text("SELECT content FROM thread_messages" + t.where() + " AND provider_message_id = 'big'");
  // 2,097,151 is 1 + 2 x 1,048,575, a whole number of characters. One byte more would keep half a
  // character and store text that isn't valid UTF-8. The notice is added on top of the limit, not
  // taken out of it.
  EXPECT_EQ(stored.size(), 2'097'151u + kTruncationNotice.size());
  EXPECT_EQ(stored.substr(0, 2'097'151), big.substr(0, 2'097'151));
  EXPECT_TRUE(stored.ends_with("\n\n[Zephalt truncated this message: it exceeded 2 MB.]"));
  EXPECT_EQ(kTruncationNotice.size(), 53u);
  EXPECT_EQ(cap_message_text(std::string(kMaxMessageBytes, 'x')).size(), kMaxMessageBytes) << "at the limit: whole";
}

TEST(ApplyEvents, FlushesInByteOrderAndDropsLateTextOfInterruptedMessages) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Thinking);
  // "B" is byte 66 and "b" is byte 98, so m-B is stored before m-b although its delta came second:
  // buffers are flushed by the bytes of their ids, not by arrival.
  t.apply_ok(ev::MessageDelta{"m-b", "second"});
  t.apply_ok(ev::MessageDelta{"m-B", "first"});
  // No completion came for either message: the end of the turn stores what is still buffered.
  t.apply_ok(ev::TurnCompleted{true});
  EXPECT_EQ(bed.text("SELECT group_concat(provider_message_id, ',') FROM (SELECT * FROM thread_messages" + t.where() +
                     " ORDER BY seq)"),
            "m-B,m-b");
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Idle);

  // An interrupted turn stores its text at once; what the agent still sends for it is dropped.
  t.apply_ok(ev::MessageDelta{"m-c", "cut "});
  ASSERT_TRUE(
      t.with_state([&](ThreadHandleState& s) { return bed.runtime->flush_message_buffers(*t.handle, s, true); }));
  // The flush has already stored m-c, so its id must be remembered as finished. Otherwise this
  // delta would open a new buffer, and the completion or the end of the turn would store the
  // message again.
  t.apply_ok(ev::MessageDelta{"m-c", "more"});
  t.apply_ok(ev::MessageCompleted{"m-c", "cut more and the rest"});
  t.apply_ok(ev::TurnCompleted{false});
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages" + t.where() + " AND provider_message_id = 'm-c'"), 1);
  EXPECT_EQ(bed.text("SELECT content FROM thread_messages" + t.where() + " AND provider_message_id = 'm-c'"), "cut ");
}

TEST(ApplyEvents, OpenBuffersAndToolCallsAreCapped) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed);
  // The loop runs up to and including the cap, so it opens one buffer too many and exactly one has
  // to go, with one warning.
  for (std::size_t i = 0; i <= kMaxMessageBuffers; ++i) t.apply_ok(ev::MessageDelta{"m" + std::to_string(i), "x"});
  t.with_state([](ThreadHandleState& s) {
    EXPECT_EQ(s.message_buffers.size(), kMaxMessageBuffers);
    EXPECT_FALSE(s.message_buffers.contains("m0")) << "the oldest buffer went";
    EXPECT_TRUE(s.message_buffers.contains("m64"));
  });
  EXPECT_EQ(logs.count("thread.message_buffer_dropped", "WARN"), 1u);

  // Fills the map to its cap without going through events. next_order++ gives each call its age,
  // which makes old0 the oldest and the one to leave when another call is requested.
  t.with_state([](ThreadHandleState& s) {
    for (std::size_t i = 0; i < kMaxOpenToolCalls; ++i) {
      s.open_tool_calls.emplace("old" + std::to_string(i), OpenToolCall{"row", "s", false, s.next_order++});
    }
  });
  t.apply_ok(ev::ToolRequested{"new", "Bash", "Run ls"});
  t.with_state([](ThreadHandleState& s) {
    EXPECT_EQ(s.open_tool_calls.size(), kMaxOpenToolCalls);
    EXPECT_FALSE(s.open_tool_calls.contains("old0"));
    EXPECT_TRUE(s.open_tool_calls.contains("new"));
  });
  EXPECT_EQ(logs.count("thread.tool_call_dropped", "WARN"), 1u);
}

TEST(ApplyEvents, UsageAddsSaturatesAndCountsCostOnce) {
  ThreadBed bed;
  LiveThread t(bed);
  // The query ends inside an open quote: each use adds the thread's id and closes it.
  const std::string totals =
      "SELECT input_tokens || ',' || output_tokens || ',' || cost_usd_micros FROM threads WHERE id = '";
  // Only the output count is given: the missing counts add nothing, and the input and the cost
  // stay 0.
  t.apply_ok(ev::Usage{{std::nullopt, 10, std::nullopt}});
  EXPECT_EQ(bed.text(totals + t.id + "'"), "0,10,0");
  // Tokens are amounts to add, while the cost is the session's running total. Input gives 0 + 5 +
  // 5 + 0 = 10 and output 10 + 5 + 5 + 0 = 20. Cost gives 100, then 150 more for the total of 250,
  // and the lower 200 takes nothing away.
  t.apply_ok(ev::Usage{{5, 5, 100}});
  t.apply_ok(ev::Usage{{5, 5, 250}});
  t.apply_ok(ev::Usage{{0, 0, 200}});
  EXPECT_EQ(bed.text(totals + t.id + "'"), "10,20,250");

  // The stored value is 7 below the largest signed 64-bit integer, the most an SQLite integer
  // holds. The unsigned maximum that follows doesn't fit such a column at all, so the sum has to
  // stop at the limit rather than wrap or fail.
  bed.exec("UPDATE threads SET input_tokens = 9223372036854775800 WHERE id = '" + t.id + "'");
  t.apply_ok(ev::Usage{{std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt}});
  t.apply_ok(ev::Usage{{7, std::nullopt, std::nullopt}});
  EXPECT_EQ(bed.text(totals + t.id + "'"), "9223372036854775807,20,250") << "sums saturate";
}

TEST(ApplyEvents, CostIsWhatEachTurnAddedToTheAgentSessionsTotal) {
  const auto rows = testing::read_table("cost_turns.tsv");
  ASSERT_FALSE(rows.empty());
  ThreadBed bed;
  // Each row of the table is one story: a label for failures, its steps separated by " | ", and
  // the cost the thread must show at the end, in millionths of a dollar.
  for (const auto& row : rows) {
    const std::string where = "cost_turns.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 3u) << where;
    // Each start gets a fresh handle (a thread row carrying over the stored cost, session and
    // total): only what is stored survives, as across a restart of the application.
    std::optional<LiveThread> t;
    // Outlives the thread it names: each start replaces t, and the next one needs the previous
    // row's id to copy from.
    std::string thread_id;
    for (const std::string& step : testing::split_fields(row.cells[1], " | ")) {
      if (step.starts_with("start ")) {
        t.emplace(bed);
        if (!thread_id.empty()) {
          // The copy has to come before the session's first event. Without the stored session and
          // total, the new row would look like a thread that had never run, and a resumed
          // session's total would be counted from zero again.
          bed.exec("UPDATE threads SET cost_usd_micros = (SELECT cost_usd_micros FROM threads WHERE id = '" +
                   thread_id + "'), provider_session_id = (SELECT provider_session_id FROM threads WHERE id = '" +
                   thread_id + "'), provider_cost_total_micros = (SELECT provider_cost_total_micros FROM threads " +
                   "WHERE id = '" + thread_id + "') WHERE id = '" + t->id + "'");
        }
        // Changed only after the copy, which reads from the previous id.
        thread_id = t->id;
        // The six characters of "start " are skipped. "a" names one agent session and anything
        // else the other, so a story can resume a session or begin a new one.
        const std::string session =
            step.substr(6) == "a" ? "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" : "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        t->apply_ok(ev::SessionStarted{session, std::nullopt});
      } else if (step.starts_with("total ")) {
        ASSERT_TRUE(t) << where;
        t->apply_ok(ev::Usage{{1, 1, std::stoull(step.substr(6))}});
      } else {
        ASSERT_EQ(step, "none") << where;
        ASSERT_TRUE(t) << where;
        // A turn that reports tokens but no cost total.
        t->apply_ok(ev::Usage{{1, 1, std::nullopt}});
      }
    }
    // The last thread's row answers for the whole story, since each start carried over the cost so
    // far.
    EXPECT_EQ(bed.number("SELECT cost_usd_micros FROM threads WHERE id = '" + thread_id + "'"),
              std::stoll(row.cells[2]))
        << where << " (" << row.cells[0] << ")";
  }
}

TEST(ApplyEvents, AgentErrors) {
  ThreadBed bed;
  LiveThread t(bed);
  struct Case {
    std::string code;
    std::string stored;
  };
  // These cases keep a code of letters, digits, dots, underscores and hyphens, up to 64
  // characters. A space, an exclamation mark, an empty code or a 65th character makes it
  // "provider_error".
  const std::vector<Case> cases = {{"rate_limit.exceeded-2", "rate_limit.exceeded-2"},
                                   {"bad code", "provider_error"},
                                   {"bad!", "provider_error"},
                                   {"", "provider_error"},
                                   {std::string(64, 'c'), std::string(64, 'c')},
                                   {std::string(65, 'c'), "provider_error"}};
  for (const auto& c : cases) {
    t.apply_ok(ev::Error{c.code, "Too\nmany requests", true});
    EXPECT_EQ(bed.record(t.id).error_code, c.stored) << c.code;
    const auto events = testing::all_events(*bed.core);
    // The whole payload is compared, so a missing or an extra key fails too. The line break in the
    // message has become a space.
    EXPECT_EQ(nlohmann::json::parse(events.back().payload.dump()),
              nlohmann::json({{"providerId", "claude-code"}, {"code", c.stored}, {"message", "Too many requests"}}));
  }
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Active) << "a recoverable error leaves the session running";

  // The last field says that the agent can't go on: the thread fails and its session is let go,
  // where the recoverable errors above left it active.
  t.apply_ok(ev::Error{"fatal crash", std::string(400, 'e'), false});
  const auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Failed);
  EXPECT_EQ(record.error_code, "provider_error");
  // 400 characters are cut to 300, the ellipsis being the last of them: it counts as one character
  // although it takes three bytes in UTF-8.
  EXPECT_EQ(record.error_message, std::string(299, 'e') + "\u2026");
  EXPECT_FALSE(t.with_state([](ThreadHandleState& s) { return s.session != nullptr; }));

  // The agent lost the conversation: the thread forgets it, so a resume starts a new one.
  LiveThread lost(bed);
  // A session id is stored by hand first, so that finding none afterwards shows it was cleared by
  // the error.
  bed.exec("UPDATE threads SET provider_session_id = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' WHERE id = '" + lost.id +
           "'");
  lost.apply_ok(ev::Error{std::string(ev::kSessionNotFoundCode), "Claude Code no longer has it.", false});
  const auto forgotten = bed.record(lost.id);
  EXPECT_EQ(forgotten.status, ThreadStatus::Failed);
  EXPECT_EQ(forgotten.error_code, ev::kSessionNotFoundCode);
  EXPECT_FALSE(forgotten.provider_session_id.has_value());
}

// A thread's messages and tool calls share one record order, so they are shown in the order stored
// whatever the clock said; another thread's rows in between take their own places in it.
TEST(ApplyEvents, MessagesAndToolCallsShareOneRecordOrder) {
  ThreadBed bed;
  LiveThread t(bed);
  LiveThread other(bed);
  t.apply_ok(ev::MessageCompleted{"m1", "first"});
  t.apply_ok(ev::ToolRequested{"c1", "Bash", "Run a"});
  other.apply_ok(ev::ToolRequested{"c9", "Bash", "Run elsewhere"});
  other.apply_ok(ev::MessageCompleted{"m9", "elsewhere"});
  t.apply_ok(ev::ToolRequested{"c2", "Bash", "Run b"});
  t.apply_ok(ev::MessageCompleted{"m2", "second"});
  t.apply_ok(ev::MessageCompleted{"m3", "third"});
  // A clock set back: the later rows carry earlier times.
  bed.exec("UPDATE thread_messages SET created_at = '2020-01-01T00:00:00.000Z' WHERE content != 'first'");

  auto db = bed.core->lock_db();
  const auto messages = read_message_page(*db, t.id, std::nullopt, 10);
  const auto calls = read_tool_call_page(*db, t.id, std::nullopt, 10);
  ASSERT_TRUE(messages && calls);
  // With the place first in each pair, the sort merges messages and calls by record order. The
  // text would decide between equal places, so the loop below also checks that each place is
  // greater than the one before.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (const MessageRecord& m : *messages) rows.emplace_back(m.seq, m.content);
  for (const ToolCallRecord& c : *calls) rows.emplace_back(c.seq, c.summary);
  std::ranges::sort(rows);
  std::vector<std::string> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].first, rows[i].first) << "no two rows share a place";
    }
    order.push_back(rows[i].second);
  }
  // "second" and "third" keep their places after "Run b" although their times now say 2020, and
  // the other thread's two rows don't appear.
  EXPECT_EQ(order, (Types{"first", "Run a", "Run b", "second", "third"}));
  EXPECT_EQ(messages->front().to_json()["seq"], messages->front().seq);
  EXPECT_EQ(calls->front().to_json()["seq"], calls->front().seq);
}

TEST(ToolCalls, ActivityFollowsTheStartedCalls) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed);
  TransactionProbe probe(*bed.core);

  // A call that was never requested: its start and its completion are each logged and write
  // nothing, yet the events succeed.
  t.apply_ok(ev::ToolStarted{"never"});
  t.apply_ok(ev::ToolCompleted{"never", true, std::nullopt});
  EXPECT_EQ(logs.count("thread.unknown_tool_call", "WARN"), 2u);
  EXPECT_EQ(probe.commits(), 0);

  t.apply_ok(ev::ToolRequested{"a", "Bash", "Run npm test"});
  // The same provider id again makes a second row, and from here on that id means the later call.
  // The start and the completion of "a" below act on "Run npm test again" and leave the first row
  // as requested.
  t.apply_ok(ev::ToolRequested{"a", "Bash", "Run npm test again"});
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls" + t.where() + " AND provider_call_id = 'a'"), 2);
  EXPECT_EQ(bed.record(t.id).current_activity, "Run npm test again");
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Active) << "a request changes no status";
  t.apply_ok(ev::ToolRequested{"b", "Read", "Read src/a.ts"});
  t.apply_ok(ev::ToolStarted{"a"});
  t.apply_ok(ev::ToolStarted{"a"});
  // Two calls are now started, and the activity shown is that of the one started last.
  t.apply_ok(ev::ToolStarted{"b"});
  auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::RunningTool);
  EXPECT_EQ(record.current_activity, "Read src/a.ts");
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls" + t.where() + " AND status = 'requested'"), 1)
      << "only the tracked call of id a started";

  // The result is redacted before it is used, so the token is kept out of both the row and the
  // recorded event; the checks below read each of them.
  t.apply_ok(ev::ToolCompleted{"b", false, "exit 1: Authorization: Bearer abcdefghijklmnop"});
  record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::RunningTool);
  EXPECT_EQ(record.current_activity, "Run npm test again") << "the activity moves to the other started call";
  EXPECT_EQ(
      bed.text("SELECT status || ':' || result_summary FROM tool_calls" + t.where() + " AND provider_call_id = 'b'"),
      "failed:exit 1: Authorization: Bearer [REDACTED]");
  const auto events = testing::all_events(*bed.core);
  // Searched from the end, to find the latest failure.
  const auto failed =
      std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.type == "tool.failed"; });
  ASSERT_NE(failed, events.rend());
  EXPECT_EQ(failed->payload["summary"], "exit 1: Authorization: Bearer [REDACTED]");

  // No started call is left, so the thread goes back from RunningTool to Active and its activity
  // is cleared.
  t.apply_ok(ev::ToolCompleted{"a", true, std::nullopt});
  record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Active);
  EXPECT_EQ(record.current_activity, std::nullopt);
  // ifnull gives the missing summary a visible word: joining a NULL would make the whole text
  // NULL. The last part is 1 when a start time was stored.
  EXPECT_EQ(bed.text("SELECT status || ':' || ifnull(result_summary, 'null') || ':' || (started_at IS NOT NULL) FROM "
                     "tool_calls" +
                     t.where() + " AND summary = 'Run npm test again'"),
            "completed:null:1");

  // The last call completes while the agent says it is thinking: the status stays, the activity goes.
  t.apply_ok(ev::ToolRequested{"c", "Bash", "Run make"});
  t.apply_ok(ev::ToolStarted{"c"});
  // The agent's own status replaces RunningTool while the call is still open, so its completion
  // has no tool status to undo.
  t.apply_ok(ev::Status{ThreadStatus::Thinking, "Reading output"});
  t.apply_ok(ev::ToolCompleted{"c", true, std::nullopt});
  record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::Thinking);
  EXPECT_EQ(record.current_activity, std::nullopt);
}

TEST(ToolCalls, WhileWaitingForApprovalOnlyTheRestoreStatusMoves) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Thinking);
  // Ask makes the gate open a request, which puts the thread into waiting instead of answering the
  // agent at once.
  bed.gate->set_effect(permissions::Effect::Ask);
  t.apply_ok(ev::ApprovalRequired{"agent-1", command_action("Run rm -rf build")});
  // Made after the request, so the probe sees only the tool's events: the start must publish no
  // status change while the thread waits, though the call's own row moves to running.
  TransactionProbe probe(*bed.core);
  t.apply_ok(ev::ToolRequested{"a", "Bash", "Run ls"});
  t.apply_ok(ev::ToolStarted{"a"});
  EXPECT_EQ(probe.published(), (Types{"tool.requested", "tool.started"}));
  auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::WaitingForPermission);
  EXPECT_EQ(record.current_activity, "Waiting for approval: Run rm -rf build");
  EXPECT_EQ(bed.text("SELECT status FROM tool_calls" + t.where()), "running");

  // Pending approvals are keyed by the gate's request id, which the answer must name; "agent-1" is
  // the id the agent knows.
  const std::string request = t.with_state([](ThreadHandleState& s) { return s.pending_approvals.begin()->first; });
  ASSERT_TRUE(t.with_state([&](ThreadHandleState& s) {
    return bed.runtime->handle_approval_resolved(*t.handle, s, request, ApprovalResolution::denied());
  }));
  record = bed.record(t.id);
  // The thread was Thinking when it began to wait. The tool's start moved the status to restore,
  // so the answer takes it to RunningTool.
  EXPECT_EQ(record.status, ThreadStatus::RunningTool) << "the started tool's status is restored";
  EXPECT_EQ(record.pending_approvals, 0u);
}

TEST(ChangedFiles, PathsAreStoredRelativeToTheSessionFolderByteForByte) {
  const auto rows = testing::read_table("file_paths.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 3u) << "line " << row.line;
    // The cells are the session's folder, the path as the agent gave it, and the path to store or
    // the word "rejected". They are expanded first, so the comparison is between the bytes they
    // stand for.
    const std::string cwd = testing::expand_text_cell(row.cells[0]);
    const std::string path = testing::expand_text_cell(row.cells[1]);
    const auto stored = stored_file_path(cwd, path);
    if (row.cells[2] == "rejected") {
      EXPECT_EQ(stored, std::nullopt) << "line " << row.line;
    } else {
      EXPECT_EQ(stored, testing::expand_text_cell(row.cells[2])) << "line " << row.line;
    }
  }
  // The byte 0xFF can't occur in UTF-8, so the path is refused although it lies inside the folder.
  EXPECT_EQ(stored_file_path("/w", "/w/\xFF"), std::nullopt) << "bytes that are not UTF-8";
}

TEST(ChangedFiles, OneRowPerPathAndAnEventPerChange) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed);
  // An absolute path inside the workspace and the relative one used next name the same file. They
  // share one row, which keeps the latest kind of change, while each change records its own event.
  const std::string inside = bed.workspace_root.string() + "/src/app.ts";
  t.apply_ok(ev::FileChanged{inside, providers::FileChangeKind::Created});
  t.apply_ok(ev::FileChanged{"src/app.ts", providers::FileChangeKind::Modified});
  // A tab in the path gets it rejected: one warning, and neither a row nor an event for the
  // deletion.
  t.apply_ok(ev::FileChanged{"bad\tpath", providers::FileChangeKind::Deleted});
  EXPECT_EQ(logs.count("thread.file_path_rejected", "WARN"), 1u);
  EXPECT_EQ(bed.text("SELECT path || ':' || change FROM thread_files" + t.where()), "src/app.ts:modified");
  EXPECT_EQ(bed.record(t.id).files_changed, 1u);
  const auto events = testing::all_events(*bed.core);
  Types files;
  for (const auto& e : events) {
    if (e.type.starts_with("file.")) files.push_back(e.type + " " + e.payload["path"].get<std::string>());
  }
  EXPECT_EQ(files, (Types{"file.created src/app.ts", "file.modified src/app.ts"}));
}

TEST(AgentApprovals, AllowAndDenyAreAnsweredAtOnceAndWriteNothing) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Idle);
  TransactionProbe probe(*bed.core);
  // The summary has two spaces and a line break, the id is malformed and the time is empty. The
  // runtime has to mend all three before the gate sees the action.
  auto action = command_action("Run  ls\n-la");
  action.id = "not-an-id";
  action.requested_at.clear();
  t.apply_ok(ev::ApprovalRequired{"agent-1", action});
  bed.gate->set_effect(permissions::Effect::Deny);
  t.apply_ok(ev::ApprovalRequired{"agent-2", command_action("Run rm")});
  // Each answer goes back under the agent's own request id. The first action is allowed by the
  // gate's initial effect, the second denied by the one set in between.
  EXPECT_EQ(t.session->answers(),
            (std::vector<ScriptedSession::Answer>{{"agent-1", core::ApprovalDecision::ApproveOnce},
                                                  {"agent-2", core::ApprovalDecision::Deny}}));
  EXPECT_EQ(probe.commits(), 0);
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Idle);

  // The first action as the gate received it. The thread, workspace and provider come from the
  // live thread, not from the agent's claim, so the decision is made for the thread that really
  // asks.
  const auto evaluated = bed.gate->evaluated().at(0);
  EXPECT_TRUE(core::is_valid_id(evaluated.id)) << "a malformed action id is replaced";
  EXPECT_FALSE(evaluated.requested_at.empty());
  EXPECT_EQ(evaluated.summary, "Run ls -la");
  EXPECT_EQ(evaluated.thread_id, t.id);
  EXPECT_EQ(evaluated.workspace_id, bed.workspace_id);
  EXPECT_EQ(evaluated.provider_id, "claude-code");
}

TEST(AgentApprovals, AskMakesTheThreadWaitAndTheAnswerRestoresIt) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Idle);
  bed.gate->set_effect(permissions::Effect::Ask);
  TransactionProbe probe(*bed.core);
  t.apply_ok(ev::ApprovalRequired{"agent-1", command_action("Run npm publish")});
  auto record = bed.record(t.id);
  EXPECT_EQ(record.status, ThreadStatus::WaitingForPermission);
  EXPECT_EQ(record.pending_approvals, 1u);
  EXPECT_EQ(record.current_activity, "Waiting for approval: Run npm publish");
  EXPECT_EQ(probe.published(), (Types{"thread.status_changed"}));

  probe.reset();
  // The wait began at Idle. This status isn't shown, but it replaces Idle as the one to go back
  // to.
  t.apply_ok(ev::Status{ThreadStatus::Thinking, std::nullopt});
  t.apply_ok(ev::ApprovalRequired{"agent-2", command_action("Run git push")});
  record = bed.record(t.id);
  EXPECT_EQ(record.pending_approvals, 2u);
  EXPECT_EQ(record.current_activity, "Waiting for approval: Run git push");
  EXPECT_TRUE(probe.published().empty()) << "a second request changes no status";
  EXPECT_TRUE(t.session->answers().empty());

  // The ids are copied out first: each answer removes its entry from the map, which mustn't happen
  // while the map is being walked.
  const auto ids = t.with_state([](ThreadHandleState& s) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : s.pending_approvals) out.push_back(id);
    return out;
  });
  for (const auto& id : ids) {
    EXPECT_TRUE(bed.runtime->approvals().is_routed(id));
    ASSERT_TRUE(t.with_state([&](ThreadHandleState& s) {
      return bed.runtime->handle_approval_resolved(*t.handle, s, id, ApprovalResolution::denied());
    }));
  }
  // Read after both answers: the thread goes back to what the agent reported during the wait, not
  // to the Idle it had before.
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Thinking) << "the agent's status while waiting is restored";
}

TEST(AgentApprovals, PausedOrStartingThreadsReturnToActiveAndEarlyAnswersApplyAtRouting) {
  ThreadBed bed;
  bed.gate->set_effect(permissions::Effect::Ask);
  // Neither of these is a status to go back to once the agent has asked and been answered: both
  // threads end up Active.
  for (ThreadStatus status : {ThreadStatus::Paused, ThreadStatus::Starting}) {
    LiveThread t(bed, status);
    const std::string request = core::new_id();
    // Fixes the id of the gate's next request, so that an answer can be given before the request
    // exists.
    bed.gate->set_next_request_id(request);
    // The user's answer arrives before the request is routed.
    EXPECT_FALSE(
        bed.runtime->approvals().take({request, ApprovalResolution::approved(core::ApprovalDecision::ApproveOnce)}));
    // The answer above found no routed request, so take() returned false and the answer was kept.
    // Routing the request now finds it, and the wait opens and closes within this one event.
    t.apply_ok(ev::ApprovalRequired{"agent-1", command_action("Run make")});
    const auto record = bed.record(t.id);
    EXPECT_EQ(record.status, ThreadStatus::Active);
    EXPECT_EQ(record.pending_approvals, 0u);
    EXPECT_EQ(t.session->answers(),
              (std::vector<ScriptedSession::Answer>{{"agent-1", core::ApprovalDecision::ApproveOnce}}));
  }
}

TEST(AgentApprovals, ARequestThatCannotBeOpenedIsDenied) {
  testing::LogRecorder logs;
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Idle);
  bed.gate->set_effect(permissions::Effect::Ask);
  // The policy says ask, but there will be no request for the user to answer. The agent still
  // needs a reply, so it gets a denial and the thread doesn't start to wait.
  bed.gate->fail_open_requests(true);
  t.apply_ok(ev::ApprovalRequired{"agent-1", command_action("Run make")});
  EXPECT_EQ(t.session->answers(), (std::vector<ScriptedSession::Answer>{{"agent-1", core::ApprovalDecision::Deny}}));
  EXPECT_EQ(bed.record(t.id).status, ThreadStatus::Idle);
  EXPECT_EQ(logs.count("thread.approval_open_failed", "ERROR"), 1u);
}

TEST(AgentApprovals, AWaitThatFailsToRecordIsNotRouted) {
  ThreadBed bed;
  LiveThread t(bed, ThreadStatus::Idle);
  bed.gate->set_effect(permissions::Effect::Ask);
  // The trigger aborts the update that makes the thread wait, which rolls its transaction back
  // after the gate has already opened the request.
  bed.exec(
      "CREATE TRIGGER refuse_wait BEFORE UPDATE OF status ON threads WHEN NEW.status = 'waiting_for_permission' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_FALSE(t.apply(ev::ApprovalRequired{"agent-1", command_action("Run make")}));
  // The entry is still in the handle's state after the failure, which is where the test learns the
  // request's id.
  const std::string request = t.with_state([](ThreadHandleState& s) { return s.pending_approvals.begin()->first; });
  // A request is routed only once its wait is stored; otherwise an answer could reach a thread
  // whose record never showed it waiting.
  EXPECT_FALSE(bed.runtime->approvals().is_routed(request));
  EXPECT_EQ(bed.record(t.id).pending_approvals, 0u) << "nothing of the wait was stored";
}

}  // namespace
}  // namespace zephalt::threads
