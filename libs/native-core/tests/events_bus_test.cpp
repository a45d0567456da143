/*
 * Events are appended to a batch inside a write transaction, stored as rows, and handed to the
 * bus's subscribers once the commit succeeds. The bus tests cover subscription numbers and the
 * dropping of a subscriber that returns false. The writer tests share a fixture whose recorder is
 * subscribed from the start, so what was published can be compared with what the events table
 * holds, after success, rollback, large batches and concurrent writers. A last test drives the
 * fake thread runtime through its interface.
 */
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/event_samples.hpp"
#include "support/fake_thread_runtime.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/writer.hpp"

using namespace zephalt::core;
using namespace zephalt::core::events;
using zephalt::testing::TempDir;

namespace {

// The sequence number is repeated in the payload, so envelopes with different numbers differ in
// both places.
EventEnvelope envelope_with_seq(std::int64_t seq) {
  return EventEnvelope{"id", seq, 1, "t", EventSource::Core, {}, AppStopped{static_cast<std::uint64_t>(seq)}};
}

// Records the sequence numbers it receives.
struct Recorder {
  // The list is shared, so the callback held by the bus and the test's own Recorder see the same
  // numbers.
  std::shared_ptr<std::vector<std::int64_t>> seen = std::make_shared<std::vector<std::int64_t>>();
  // Captures the shared list and not the Recorder itself. Returning true keeps the subscription
  // alive.
  EventCallback callback() {
    return [seen = seen](const EventEnvelope& e) {
      seen->push_back(e.seq);
      return true;
    };
  }
};

}  // namespace

TEST(EventBus, IdentifiersStartAtOneAndAreNeverReused) {
  EventBus bus;
  bus.publish(envelope_with_seq(1));  // nobody listening: nothing happens
  const auto first = bus.subscribe([](const EventEnvelope&) { return true; });
  const auto second = bus.subscribe([](const EventEnvelope&) { return true; });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(bus.unsubscribe(first));
  // A second removal of the same number reports false, as does a number that was not handed out.
  EXPECT_FALSE(bus.unsubscribe(first));
  EXPECT_FALSE(bus.unsubscribe(77));
  EXPECT_TRUE(bus.unsubscribe(second));
  // Numbers 1 and 2 are free again by now, yet the next subscriber gets 3, so an old number can't
  // remove a newer subscriber.
  EXPECT_EQ(bus.subscribe([](const EventEnvelope&) { return true; }), 3u);
  EXPECT_EQ(bus.subscriber_count(), 1u);
}

// The subscriber that gives up sits between two that stay, so removing it during a publish must
// not make the bus skip the one after it.
TEST(EventBus, SubscriberReturningFalseIsDroppedAtOnceAndOthersStillReceive) {
  EventBus bus;
  Recorder a, c;
  auto b_seen = std::make_shared<std::vector<std::int64_t>>();
  // The callback holds a copy of this pointer, so its use count tells whether the callback still
  // exists.
  auto b_alive = std::make_shared<int>(0);
  (void)bus.subscribe(a.callback());
  const auto b = bus.subscribe([b_seen, token = b_alive](const EventEnvelope& e) {
    b_seen->push_back(e.seq);
    return false;
  });
  (void)bus.subscribe(c.callback());
  // One reference belongs to the test and one to the callback in the bus; the temporary passed to
  // subscribe is gone by now.
  EXPECT_EQ(b_alive.use_count(), 2);

  bus.publish(envelope_with_seq(1));
  EXPECT_EQ(b_alive.use_count(), 1) << "the dropped callback is destroyed";
  EXPECT_EQ(bus.subscriber_count(), 2u);
  bus.publish(envelope_with_seq(2));

  EXPECT_EQ(*a.seen, (std::vector<std::int64_t>{1, 2}));
  // The subscriber got the event it answered with false, but not the next one.
  EXPECT_EQ(*b_seen, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(*c.seen, (std::vector<std::int64_t>{1, 2}));
  // Returning false already ended the subscription, so there is nothing left to remove.
  EXPECT_FALSE(bus.unsubscribe(b));

  // A subscriber added later gets only what is published after it.
  Recorder d;
  (void)bus.subscribe(d.callback());
  bus.publish(envelope_with_seq(3));
  EXPECT_EQ(*d.seen, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(*a.seen, (std::vector<std::int64_t>{1, 2, 3}));
}

// Gives each test its own migrated database, a bus and a recorder that is already listening.
class EventWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = zephalt::testing::open_migrated_database(tmp.path());
    // The foreign key is checked at commit and not at the insert. This lets a test have each
    // statement succeed and the commit itself fail.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY) STRICT;"
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED) STRICT;"));
    (void)bus.subscribe(recorder.callback());
  }
  // The table name is joined into the SQL because a name can't be a bound parameter. A failed
  // query makes value() fail the test.
  std::int64_t count(std::string_view table) {
    return conn.query_one("SELECT count(*) FROM " + std::string(table), {}, [](const Row& r) { return r.int64(0); })
        .value();
  }

  // Declared first and so destroyed last, after the connection to the database inside the
  // directory is gone.
  TempDir tmp;
  Connection conn;
  EventBus bus;
  Recorder recorder;
};

TEST_F(EventWriterTest, CommittedEventsArePublishedInAppendOrder) {
  // Write_transaction passes the callback's own result through, here 7, once the commit has
  // succeeded.
  auto result = write_transaction(conn, bus, [&](EventBatch& batch) -> Result<int> {
    ZEP_TRY(batch.connection().execute("INSERT INTO parent (id) VALUES (1)"));
    ZEP_TRY(batch.append_for_workspace("w", WorkspaceCreated{"w", "one"}));
    // Nothing is published before the commit.
    EXPECT_TRUE(recorder.seen->empty());
    ZEP_TRY(batch.append(NewEvent{{}, WorkspaceOpened{"w", "one"}, EventSource::Ui}));
    return 7;
  });
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(*recorder.seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count("events"), 2);
}

TEST_F(EventWriterTest, FailedCommitPublishesNothingAndKeepsNoRow) {
  auto result = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
    ZEP_TRY(batch.append_for_workspace("w", WorkspaceCreated{"w", "one"}));
    ZEP_TRY(batch.append_for_workspace("w", WorkspaceOpened{"w", "one"}));
    // Refused only when the transaction commits.
    ZEP_TRY(batch.connection().execute("INSERT INTO child (parent_id) VALUES (42)"));
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "database_error");
  EXPECT_TRUE(recorder.seen->empty());
  // The failed commit must also end the transaction, or the next write on this connection would
  // start inside it.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(count("child"), 0);
}

TEST_F(EventWriterTest, FailedStepRollsBackAndPublishesNothing) {
  auto result = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
    ZEP_TRY(batch.append_for_workspace("w", WorkspaceCreated{"w", "one"}));
    // The first append has already succeeded here, so the rollback has a row to take away.
    ZEP_TRY(batch.append(NewEvent{{}, Unrecognized{"x", 0}, EventSource::Core}));  // breaks the version check
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(recorder.seen->empty());
  EXPECT_EQ(count("events"), 0);
}

// A batch large enough to be kept in many pieces: every event is published once, in append order,
// with its payload intact; the same batch rolled back publishes none of them.
TEST_F(EventWriterTest, LargeBatchPublishesEveryEventOnceInOrder) {
  constexpr int kEvents = 5000;
  // Captured by reference by a subscriber that stays on the bus, so nothing may be published after
  // this test's body ends.
  std::vector<std::string> names;
  (void)bus.subscribe([&names](const EventEnvelope& envelope) {
    // Get_if gives a pointer to the payload when the kind matches; this test appends no other
    // kind, so the result is used without a check.
    names.push_back(envelope.payload.get_if<ThreadStarted>()->thread_id);
    return true;
  });
  auto result = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
    for (int i = 0; i < kEvents; ++i) ZEP_TRY(batch.append_for_workspace("w", ThreadStarted{std::to_string(i)}));
    return {};
  });
  ASSERT_TRUE(result) << result.error().full_text();
  ASSERT_EQ(recorder.seen->size(), static_cast<std::size_t>(kEvents));
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    // Sequence numbers start at 1 in the fresh database, so index 0 holds 1 and index 4999 holds
    // 5000.
    EXPECT_EQ((*recorder.seen)[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(names[static_cast<std::size_t>(i)], std::to_string(i));
  }

  auto failed = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
    // The whole batch is appended before the failure, so the rollback has to discard as much as
    // the first batch kept.
    for (int i = 0; i < kEvents; ++i) ZEP_TRY(batch.append_for_workspace("w", ThreadStarted{"again"}));
    return fail(ZepError(ErrorKind::Validation, "stop", "Stopped."));
  });
  ASSERT_FALSE(failed);
  // Both counts still show the first batch alone.
  EXPECT_EQ(recorder.seen->size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(count("events"), kEvents);
}

// What a batch keeps until its commit is packed; every published envelope must still be the one its
// append gave: every kind filled both ways, each after itself (a repeated payload and correlation),
// correlations present, absent, empty and not UTF-8, every source, sequence numbers with gaps, a
// record larger than a block.
TEST_F(EventWriterTest, BatchPublishesEveryEventExactlyAsAppended) {
  std::vector<EventEnvelope> published;
  (void)bus.subscribe([&published](const EventEnvelope& envelope) {
    published.push_back(envelope);
    return true;
  });
  // The second set is full, the third mixes absent, empty and non-ASCII members, and the last
  // holds two bytes that can't occur in UTF-8.
  const std::vector<EventCorrelation> correlations{
      {},
      {"w1", "t1", "m1", "p1", "r1"},
      {"w1", std::nullopt, "", "p1 \u00e9", std::nullopt},
      {"w2", "t1", "m1", std::string("\xff\xfe", 2), "r2"},
  };
  std::vector<EventEnvelope> expected;
  auto result = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
    // Appends an event and at once reads back the newest row for the number, identifier and time
    // the append chose. From these it builds the envelope that must be published later.
    const auto append = [&](const EventCorrelation& ids, const EventPayload& payload, EventSource source) -> Status {
      ZEP_TRY(batch.append(NewEvent{ids, payload, source}));
      // The same connection sees its own uncommitted row, so this works before the commit.
      auto row = batch.connection().query_one(
          "SELECT seq, id, occurred_at FROM events ORDER BY seq DESC LIMIT 1", {}, [](const Row& r) {
            return Result<std::tuple<std::int64_t, std::string, std::string>>(
                std::tuple{r.int64(0).value(), r.text(1).value(), r.text(2).value()});
          });
      if (!row) return fail(std::move(row).error());
      auto& [seq, id, occurred_at] = *row;
      expected.push_back(EventEnvelope{id, seq, payload.version(), occurred_at, source, ids, payload});
      return {};
    };
    int n = 0;
    for (EventKind kind : enum_values<EventKind>()) {
      for (const EventPayload& payload : zephalt::testing::sample_payloads(kind)) {
        if (payload.version() == 0) continue;  // refused by the table
        // The counter n goes up with each append, so it is even on the first pass and odd on the
        // second.
        for (int twice = 0; twice < 2; ++twice, ++n) {
          // Halving n gives both passes the same correlation: 2 and 3 both pick index 1, and 8 and
          // 9 wrap round to index 0.
          const EventCorrelation& ids = correlations[static_cast<std::size_t>(n / 2) % correlations.size()];
          // The source follows n itself, so the two passes differ in source though payload and
          // correlation repeat.
          const auto source = static_cast<EventSource>(n % 6);
          // Raising the stored counter by 3 makes the next event skip three numbers: a stored 7
          // becomes 10, and the next event gets 11.
          if (n % 7 == 0) {
            // A gap in the sequence numbers.
            ZEP_TRY(batch.connection().execute("UPDATE sqlite_sequence SET seq = seq + 3 WHERE name = 'events'"));
          }
          ZEP_TRY(append(ids, payload, source));
        }
      }
    }
    // A record larger than a block, between ordinary ones.
    for (const std::string& name : {std::string(200'000, 'x'), std::string("after")}) {
      ZEP_TRY(append(correlations[1], WorkspaceOpened{"w1", name}, EventSource::Ui));
    }
    return {};
  });
  ASSERT_TRUE(result) << result.error().full_text();
  // The sizes are compared first, since the loop indexes both lists.
  ASSERT_EQ(published.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(published[i], expected[i]) << "event " << i << ": " << kind_name(expected[i].payload.kind());
  }
}

// Writers on several threads, each holding the connection lock for its whole write, publish to
// a subscriber that sees every event in ascending sequence order.
TEST_F(EventWriterTest, SubscribersSeeEventsOfConcurrentWritersInSequenceOrder) {
  // Covers the commit and the publishing that follows it, because both happen inside
  // write_transaction. Without it, a later commit could be published before an earlier one.
  std::mutex connection_lock;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is copied, because the loop changes w while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard lock(connection_lock);
        auto written = write_transaction(conn, bus, [&](EventBatch& batch) -> Status {
          ZEP_TRY(batch.append_for_workspace("w" + std::to_string(w), ThreadStarted{std::to_string(i)}));
          ZEP_TRY(batch.append_for_workspace("w" + std::to_string(w), ThreadCompleted{std::to_string(i)}));
          return {};
        });
        EXPECT_TRUE(written);
      }
    });
  }
  // The recorder's list has no lock of its own, so it is read after all writers have ended.
  for (auto& writer : writers) writer.join();
  // 4 writers times 25 transactions times 2 events gives 200.
  ASSERT_EQ(recorder.seen->size(), 200u);
  for (std::size_t i = 0; i < recorder.seen->size(); ++i)
    EXPECT_EQ((*recorder.seen)[i], static_cast<std::int64_t>(i + 1));
}

TEST(ThreadRuntimeSeam, FakeListsByWorkspaceAndRecordsStops) {
  zephalt::testing::FakeThreadRuntime fake;
  const std::string w1 = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  // The last member decides whether a thread is listed by default: t2 has it set, so it appears
  // when the second argument of list is true.
  fake.threads = {{"t1", w1, ThreadStatus::Thinking, false},
                  {"t2", w1, ThreadStatus::Completed, true},
                  {"t3", "0190a1b2-c3d4-7e5f-8a6b-000000000000", ThreadStatus::Idle, false}};
  // Calls go through the interface, as they would for any other implementation.
  ThreadRuntime& runtime = fake;
  EXPECT_EQ(runtime.list(w1, false).value(), (std::vector<ThreadSummary>{{"t1", ThreadStatus::Thinking}}));
  EXPECT_EQ(runtime.list(w1, true).value().size(), 2u);
  // Without a workspace the list covers both, giving t1 and t3 while t2 stays hidden.
  EXPECT_EQ(runtime.list(std::nullopt, false).value().size(), 2u);
  const auto refused = runtime.list("not-an-id", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_workspace_id");
  EXPECT_EQ(refused.error().message(), "That workspace reference isn't valid.");

  ASSERT_TRUE(runtime.stop("t1", kThreadStopReasonAppClosed));
  ASSERT_EQ(fake.stop_calls().size(), 1u);
  EXPECT_EQ(fake.stop_calls()[0].reason, "Zephalt closed");
  // Stopping changes the status the fake reports, yet the thread stays in the default list.
  EXPECT_EQ(runtime.list(w1, false).value().front().status, ThreadStatus::Interrupted);
  EXPECT_EQ(threads_unavailable_error().code(), "threads_unavailable");
}
