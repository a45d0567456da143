/*
 * Exercises writing events to a SQLite table and paging them back. Rows go in through
 * EventStore::append, its workspace shorthand, or raw SQL where a test needs contents the store
 * would not produce. They are then checked from two sides: the envelopes EventStore::recent
 * returns, and the raw columns that stored() selects without the store's decoding. Tests on the
 * fixture each get their own migrated database, so automatic numbering starts at seq 1, while the
 * damaged-table test builds an untyped table by hand. Pages run newest first, so index 0 is the
 * last row written, and the index arithmetic below depends on that.
 */
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/event_samples.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/clock.hpp"
#include "zephalt/core/events/store.hpp"

using namespace zephalt::core;
using namespace zephalt::core::events;
using zephalt::testing::TempDir;

namespace {

// Raw column values of one events row. The correlation ids are optional so that a NULL column can
// be told apart from empty text.
struct StoredRow {
  std::string type;
  std::int64_t version;
  std::string source;
  std::optional<std::string> workspace_id, thread_id, mission_id, provider_id, request_id;
  std::string payload;
};

// GoogleTest builds a new fixture object per test, so no rows carry over between tests. Members
// are destroyed in reverse order of declaration, so conn goes before the folder object that holds
// its database; keep tmp declared first.
class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = zephalt::testing::open_migrated_database(tmp.path()); }

  StoredRow stored(std::int64_t seq) {
    auto row = conn.query_one(
        "SELECT type, version, source, workspace_id, thread_id, mission_id, provider_id, request_id, payload "
        "FROM events WHERE seq = ?1",
        {seq}, [](const Row& r) -> Result<StoredRow> {
          // The indexes follow the column order of the SELECT, so the two must change together.
          // ZEP_TRY leaves the lambda with the error when a column cannot be read as the requested
          // type.
          return StoredRow{ZEP_TRY(r.text(0)),          ZEP_TRY(r.int64(1)),         ZEP_TRY(r.text(2)),
                           ZEP_TRY(r.optional_text(3)), ZEP_TRY(r.optional_text(4)), ZEP_TRY(r.optional_text(5)),
                           ZEP_TRY(r.optional_text(6)), ZEP_TRY(r.optional_text(7)), ZEP_TRY(r.text(8))};
        });
    EXPECT_TRUE(row) << row.error().full_text();
    return *row;
  }

  std::int64_t count() {
    return conn.query_one("SELECT count(*) FROM events", {}, [](const Row& r) { return r.int64(0); }).value();
  }

  // Reduces a page to its sequence numbers in page order, which lets the paging test compare both
  // membership and order. It also expects the query to succeed, so an empty result here means an
  // empty page and not an error.
  std::vector<std::int64_t> seqs(std::uint32_t limit, std::optional<std::int64_t> before) {
    auto page = EventStore::recent(conn, limit, before);
    EXPECT_TRUE(page) << page.error().full_text();
    std::vector<std::int64_t> out;
    for (const auto& e : *page) out.push_back(e.seq);
    return out;
  }

  TempDir tmp;
  Connection conn;
};

// The nanosecond part is 678.9 ms, yet the expected text ends in .678, so timestamps must drop the
// rest of the millisecond instead of rounding to .679.
platform::SystemTime fixed_clock() { return {4070919845, 678'900'000}; }  // 2099-01-01T03:04:05.678Z
// With the random bytes fixed at zero, identifiers cannot end up in the right order by luck.
void zero_random(std::span<std::uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

}  // namespace

// Every kind, filled both ways, with every correlation id and several sources, is appended and
// paged back equal to the envelope the append gave.
TEST_F(EventStoreTest, EveryKindRoundTripsThroughTheTable) {
  std::vector<EventEnvelope> appended;
  // Counts the samples, including refused ones, and drives the variation: n = 7 gives empty ids
  // and source 1, n = 8 gives workspace "w8" and source 2. Since 6 is even, filled ids go with
  // sources 0, 2 and 4, and empty ids with 1, 3 and 5.
  int n = 0;
  for (EventKind kind : enum_values<EventKind>()) {
    for (EventPayload& payload : zephalt::testing::sample_payloads(kind)) {
      ++n;
      EventCorrelation ids;
      if (n % 2 == 0) ids = {"w" + std::to_string(n), "t", "m", "p", "r \u00e9"};
      const auto source = static_cast<EventSource>(n % 6);
      if (kind == EventKind::Unrecognized && payload.version() == 0) {
        // Version 0 breaks the table's check: nothing is written.
        auto refused = EventStore::append(conn, NewEvent{ids, std::move(payload), source});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "database_error");
        // Refused samples stay out of appended, so they count neither towards the total below nor
        // in the comparison with the page.
        continue;
      }
      // The payload is copied here, not moved as in the refused case, because the checks below
      // compare the envelope with it.
      auto envelope = EventStore::append(conn, NewEvent{ids, payload, source});
      ASSERT_TRUE(envelope) << kind_name(kind) << ": " << envelope.error().full_text();
      EXPECT_TRUE(is_valid_id(envelope->id));
      // The form 2099-01-01T03:04:05.678Z has 24 characters: 10 for the date, 12 for the time with
      // milliseconds, plus T and Z.
      EXPECT_EQ(envelope->occurred_at.size(), 24u);
      EXPECT_EQ(envelope->payload, payload);
      EXPECT_EQ(envelope->version, payload.version());
      if (!appended.empty()) {
        EXPECT_GT(envelope->seq, appended.back().seq);
      }
      appended.push_back(std::move(*envelope));
    }
  }
  // This total changes whenever a sample payload or an event kind is added or removed. It is an
  // ASSERT so that front() is not reached on an empty vector.
  ASSERT_EQ(appended.size(), 97u);
  EXPECT_EQ(appended.front().seq, 1);

  // 500 is the largest page the store accepts, so all 97 rows fit into one page.
  auto page = EventStore::recent(conn, 500, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->size(), appended.size());
  for (std::size_t i = 0; i < appended.size(); ++i) {
    // The page is the reverse of the append order: i = 0 is compared with appended[96], and i = 96
    // with appended[0].
    EventEnvelope expected = appended[appended.size() - 1 - i];
    if (const auto* unknown = expected.payload.get_if<Unrecognized>()) {
      // Stored under the kind name "unrecognized", which is what reading gives back.
      expected.payload = Unrecognized{"unrecognized", unknown->original_version};
    }
    EXPECT_EQ((*page)[i], expected) << kind_name(expected.payload.kind());
  }
}

TEST_F(EventStoreTest, StoredAndPageTextsAreByteExact) {
  platform::set_clock_for_testing(&fixed_clock);
  platform::set_random_for_testing(&zero_random);
  // A row far along the sequence, so the next one is numbered above 2^53.
  ASSERT_TRUE(
      conn.execute("INSERT INTO events (seq, id, type, version, occurred_at, source, payload) "
                   "VALUES (9007199254740997, 'x', 'app.stopped', 1, 't', 'core', '{\"uptimeMs\":1}')"));
  auto created = EventStore::append(
      conn, NewEvent{EventCorrelation{"w1", "t1", std::nullopt, std::nullopt, std::nullopt},
                     ThreadCreated{"t1", "Fix \"the\" build", "claude-code", "w1"}, EventSource::Provider});
  auto opened = EventStore::append_for_workspace(conn, "w1", WorkspaceOpened{"w1", "site"});
  auto started = EventStore::append(
      conn, NewEvent{{}, AppStarted{"0.1.0", ReleaseChannel::Beta, "windows", "x86_64"}, EventSource::Core});
  // The hooks are cleared before the results are asserted, so a failed append cannot leave the
  // fixed clock and zero bytes in place for later tests.
  platform::set_clock_for_testing(nullptr);
  platform::set_random_for_testing(nullptr);
  ASSERT_TRUE(created && opened && started);
  // Above 2^53 a double holds only even integers. The next event's number, 9007199254740999, would
  // turn into 9007199254741000 on a trip through a double and collide with the third event, so the
  // exact text below proves integers are kept throughout.
  ASSERT_EQ(created->seq, 9007199254740998);
  EXPECT_EQ(created->occurred_at, "2099-01-01T03:04:05.678Z");

  const StoredRow row = stored(created->seq);
  EXPECT_EQ(row.type, "thread.created");
  EXPECT_EQ(row.version, 1);
  EXPECT_EQ(row.source, "provider");
  EXPECT_EQ(row.workspace_id, "w1");
  EXPECT_EQ(row.thread_id, "t1");
  EXPECT_EQ(row.mission_id, std::nullopt);
  // The stored payload has its keys in alphabetical order, whereas the page text below puts
  // threadId first. Both orders are pinned, so neither text can stand in for the other.
  EXPECT_EQ(row.payload,
            R"({"name":"Fix \"the\" build","providerId":"claude-code","threadId":"t1","workspaceId":"w1"})");
  EXPECT_EQ(stored(opened->seq).payload, R"({"name":"site","workspaceId":"w1"})");
  EXPECT_EQ(stored(started->seq).payload,
            R"({"arch":"x86_64","channel":"beta","platform":"windows","version":"0.1.0"})");

  // A limit of 3 leaves out the row inserted by hand, which is the fourth newest.
  auto page = EventStore::recent(conn, 3, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  std::string text;
  for (const auto& envelope : *page) {
    // serialize adds to the end of text, which is how the three envelopes build up into one
    // string.
    ASSERT_TRUE(envelope.serialize(text));
    text += "\n";
  }
  // The ids are taken from the envelopes, and the rest is literal: newest first, seq as a bare
  // number, and absent correlation ids written as null instead of being left out.
  const std::string expected =
      R"({"id":")" + started->id +
      R"(","seq":9007199254741000,"version":1,"occurredAt":"2099-01-01T03:04:05.678Z","source":"core",)"
      R"("correlation":{"workspaceId":null,"threadId":null,"missionId":null,"providerId":null,"requestId":null},)"
      R"("type":"app.started","payload":{"version":"0.1.0","channel":"beta","platform":"windows","arch":"x86_64"}})"
      "\n"
      R"({"id":")" +
      opened->id +
      R"(","seq":9007199254740999,"version":1,"occurredAt":"2099-01-01T03:04:05.678Z","source":"core",)"
      R"("correlation":{"workspaceId":"w1","threadId":null,"missionId":null,"providerId":null,"requestId":null},)"
      R"("type":"workspace.opened","payload":{"workspaceId":"w1","name":"site"}})"
      "\n"
      R"({"id":")" +
      created->id +
      R"(","seq":9007199254740998,"version":1,"occurredAt":"2099-01-01T03:04:05.678Z","source":"provider",)"
      R"("correlation":{"workspaceId":"w1","threadId":"t1","missionId":null,"providerId":null,"requestId":null},)"
      R"("type":"thread.created","payload":{"threadId":"t1","name":"Fix \"the\" build","providerId":"claude-code","workspaceId":"w1"}})"
      "\n";
  EXPECT_EQ(text, expected);
  // Same millisecond: the identifiers still sort in recording order.
  EXPECT_LT(created->id, opened->id);
  EXPECT_LT(opened->id, started->id);
}

TEST_F(EventStoreTest, PagesNewestFirstWithinLimitsAndBeforeTheCursor) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(EventStore::append_for_workspace(conn, "w", ThreadStarted{"t"}));
  // The values just outside both ends, plus the largest 32-bit one. Read as signed, 4294967295
  // becomes -1, which would slip under an upper bound, and SQLite takes a negative LIMIT as no
  // limit.
  for (std::uint32_t bad : {0u, 501u, 4294967295u}) {
    auto refused = EventStore::recent(conn, bad, std::nullopt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().category(), ErrorKind::Validation);
    EXPECT_EQ(refused.error().code(), "invalid_page_size");
    EXPECT_EQ(refused.error().message(), "Page size must be between 1 and 500.");
  }
  EXPECT_EQ(seqs(1, std::nullopt), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(seqs(3, std::nullopt), (std::vector<std::int64_t>{10, 9, 8}));
  // The cursor is exclusive: before 5 the page starts at 4. A caller can therefore pass the last
  // seq of one page to get the next without a repeated row.
  EXPECT_EQ(seqs(3, 5), (std::vector<std::int64_t>{4, 3, 2}));
  EXPECT_EQ(seqs(3, 2), (std::vector<std::int64_t>{1}));
  // Nothing precedes seq 1, and that is a successful empty page.
  EXPECT_EQ(seqs(3, 1), (std::vector<std::int64_t>{}));
  EXPECT_EQ(seqs(500, std::nullopt), (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // The cursor need not name an existing row; 1000 lies past the newest one and gives the same
  // page as no cursor.
  EXPECT_EQ(seqs(500, 1000), (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(EventStoreTest, WorkspaceShorthandStoresOnlyTheWorkspaceId) {
  auto envelope = EventStore::append_for_workspace(conn, "w9", ShellStarted{"term", "bash", "Bash"});
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->correlation, (EventCorrelation{"w9", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(envelope->source, EventSource::Core);
  const StoredRow row = stored(envelope->seq);
  EXPECT_EQ(row.source, "core");
  EXPECT_EQ(row.thread_id, std::nullopt);
  EXPECT_EQ(row.request_id, std::nullopt);
  auto page = EventStore::recent(conn, 1, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->front(), *envelope);
}

TEST_F(EventStoreTest, UnrecognizedPayloadIsStoredUnderItsOwnNameAndVersion) {
  // The original type is deliberately the name of a known kind. It must not reach the type column,
  // or the row would look like a real workspace event.
  auto envelope = EventStore::append(conn, NewEvent{{}, Unrecognized{"workspace.opened", 3}, EventSource::Core});
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->version, 3u);
  EXPECT_EQ(envelope->payload, EventPayload(Unrecognized{"workspace.opened", 3}));
  const StoredRow row = stored(envelope->seq);
  EXPECT_EQ(row.type, "unrecognized");
  EXPECT_EQ(row.version, 3);
  EXPECT_EQ(row.payload, R"({"originalType":"workspace.opened","originalVersion":3})");
  auto page = EventStore::recent(conn, 5, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().version, 3u);
  // The name read back is the one in the type column, not the originalType kept in the payload, so
  // this differs from the envelope append returned. The version survives in both.
  EXPECT_EQ(page->front().payload, EventPayload(Unrecognized{"unrecognized", 3}));

  auto refused = EventStore::append(conn, NewEvent{{}, Unrecognized{"x", 0}, EventSource::Core});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "database_error");
  EXPECT_EQ(count(), 1);
}

TEST_F(EventStoreTest, PayloadThatCannotBeWrittenAsJsonWritesNothing) {
  // Byte C3 opens a two-byte UTF-8 sequence, but a space follows where a continuation byte is
  // required, so the name is not valid UTF-8.
  auto refused = EventStore::append(conn, NewEvent{{}, ThreadRenamed{"t", "bad \xc3 text"}, EventSource::Core});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category(), ErrorKind::Internal);
  EXPECT_EQ(refused.error().code(), "serialization_failed");
  EXPECT_EQ(refused.error().message(), "Zephalt couldn't process stored data.");
  EXPECT_NE(refused.error().source(), nullptr);
  EXPECT_EQ(count(), 0);
}

// Text columns holding bytes that are not UTF-8 (written by something else) page repaired, so
// the page form always writes.
TEST_F(EventStoreTest, RowsWithBytesThatAreNotUtf8PageRepaired) {
  // Casting a blob to TEXT keeps its bytes unchecked, which puts invalid UTF-8 into text columns:
  // 69 FF is "i" and a bad byte, 77 FE is "w" and one, 782E E9 is "x." and one.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO events (id, type, version, occurred_at, source, workspace_id, payload) VALUES "
      " (CAST(X'69ff' AS TEXT), 'app.stopped', 1, 't', 'core', CAST(X'77fe' AS TEXT), '{\"uptimeMs\":1}'),"
      " ('j', CAST(X'782ee9' AS TEXT), 1, 't', 'core', NULL, '{}');"));
  auto page = EventStore::recent(conn, 500, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->size(), 2u);
  // U+FFFD in UTF-8; each bad byte in these rows becomes one of them.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ((*page)[1].id, "i" + replacement);
  EXPECT_EQ((*page)[1].correlation.workspace_id, "w" + replacement);
  EXPECT_EQ((*page)[1].payload, EventPayload(AppStopped{1}));
  // The repaired type matches no known kind, so the payload falls back to Unrecognized under the
  // repaired name.
  EXPECT_EQ((*page)[0].payload, EventPayload(Unrecognized{"x." + replacement, 1}));
  for (const EventEnvelope& envelope : *page) {
    std::string text;
    EXPECT_TRUE(envelope.serialize(text)) << envelope.seq;
  }
}

// A stored version outside the unsigned 32-bit range is read as unrecognized with the version
// clamped; the rest of the page still reads.
TEST_F(EventStoreTest, RowWithVersionOutOfRangePagesAsUnrecognized) {
  ASSERT_TRUE(EventStore::append_for_workspace(conn, "w", ThreadStarted{"t1"}));
  ASSERT_TRUE(
      conn.execute("INSERT INTO events (id, type, version, occurred_at, source, thread_id, payload) "
                   "VALUES ('big', 'thread.started', 4294967296, 'at', 'ui', 't2', '{\"threadId\":\"t2\"}')"));
  ASSERT_TRUE(EventStore::append_for_workspace(conn, "w", ThreadStarted{"t3"}));

  auto page = EventStore::recent(conn, 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].payload, EventPayload(ThreadStarted{"t3"}));
  const EventEnvelope& odd = (*page)[1];
  EXPECT_EQ(odd.seq, 2);
  EXPECT_EQ(odd.id, "big");
  // The stored 4294967296 is 2^32, which a plain cast to 32 bits would wrap to 0. Clamping gives
  // 4294967295 instead, and the id, source and thread id are still read normally.
  EXPECT_EQ(odd.version, 4294967295u);
  EXPECT_EQ(odd.source, EventSource::Ui);
  EXPECT_EQ(odd.correlation.thread_id, "t2");
  EXPECT_EQ(odd.payload, EventPayload(Unrecognized{"thread.started", 4294967295u}));
  EXPECT_EQ((*page)[2].payload, EventPayload(ThreadStarted{"t1"}));
}

// A database whose events table lost its column types (written by something else): rows whose
// columns do not hold what the table promises page through as unrecognized.
TEST(EventStoreDamagedTable, RowsWithColumnsOfTheWrongTypePageAsUnrecognized) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db");
  ASSERT_TRUE(conn);
  // Columns without a declared type keep values as inserted, so 42 stays an integer and 1.0 a
  // real; an INTEGER column would turn 1.0 into 1. The rows get seq 1 to 8 in the order listed.
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, id, type, version, occurred_at, source, "
      "workspace_id, thread_id, mission_id, provider_id, request_id, payload);"
      "INSERT INTO events (id, type, version, occurred_at, source, payload) VALUES "
      " ('a', 'app.stopped', 1, 't', 'core', '{\"uptimeMs\":1}'),"
      " ('b', 'app.stopped', 1, 't', 'core', 42),"
      " ('c', 'app.stopped', 'one', 't', 'core', '{\"uptimeMs\":3}'),"
      " ('d', 'app.stopped', -7, 't', 'core', '{\"uptimeMs\":4}'),"
      " (5, 'app.stopped', 1, 't', 'core', '{\"uptimeMs\":5}'),"
      " ('f', 'app.stopped', 1, 't', 'core', NULL),"
      " ('g', 'app.stopped', 1.0, 't', 'core', '{\"uptimeMs\":7}'),"
      " ('h', 'app.stopped', 1, 't', 'core', '{\"uptimeMs\":8}');"));

  auto log_guard = log::init_logging(tmp / "logs");
  ASSERT_TRUE(log_guard) << log_guard.error().full_text();
  auto page = EventStore::recent(*conn, 500, std::nullopt);
  // The records must be flushed before the log files are read below, or the warning count could
  // come out short.
  ASSERT_TRUE(log::flush_for_testing());
  log_guard->release();
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->size(), 8u);

  // One WARN record per unreadable row.
  int warnings = 0;
  for (const auto& file : std::filesystem::directory_iterator(tmp / "logs")) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"events.row_unreadable\"") == std::string::npos) continue;
      ++warnings;
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"target\":\"zephalt_core::db\""), std::string::npos) << line;
    }
  }
  // Rows 2 to 7 each have one bad column; rows 1 and 8 are sound and log nothing.
  EXPECT_EQ(warnings, 6);
  // Maps a seq to its place in the page: seq 8 is index 0 and seq 1 is index 7. This holds only
  // because the page was asserted to have all 8 rows.
  auto at = [&](std::int64_t seq) -> const EventEnvelope& { return (*page)[8 - static_cast<std::size_t>(seq)]; };
  EXPECT_EQ(at(8).payload, EventPayload(AppStopped{8}));
  EXPECT_EQ(at(7).payload, EventPayload(Unrecognized{"app.stopped", 1}));  // a real number, not an integer
  EXPECT_EQ(at(6).payload, EventPayload(Unrecognized{"app.stopped", 1}));  // no payload text
  EXPECT_EQ(at(5).payload, EventPayload(Unrecognized{"app.stopped", 1}));  // an integer id
  // The integer id is still shown, as its decimal text, although the row as a whole counts as
  // unreadable.
  EXPECT_EQ(at(5).id, "5");
  EXPECT_EQ(at(4).payload, EventPayload(Unrecognized{"app.stopped", 0}));  // negative version, clamped
  EXPECT_EQ(at(4).version, 0u);
  // A version that cannot be read as a number becomes 0, while rows whose fault lies in another
  // column keep their version 1.
  EXPECT_EQ(at(3).payload, EventPayload(Unrecognized{"app.stopped", 0}));  // a text version
  EXPECT_EQ(at(2).payload, EventPayload(Unrecognized{"app.stopped", 1}));  // an integer payload
  EXPECT_EQ(at(1).payload, EventPayload(AppStopped{1}));
}
