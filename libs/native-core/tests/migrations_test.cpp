/*
 * Runs the migration runner against real SQLite files in temporary folders and checks its report,
 * its errors and what is left on disk. The helpers build a four-step list from two built-in steps
 * and two tiny ones, then give a database a history either by really applying a prefix of that
 * list or by writing rows straight into schema_migrations. Tests then call run_migrations and
 * compare the recorded versions, the tables and the backup folder with what they expect. The last
 * two tests use the built-in list itself, to check the constraints of its schema and the
 * renumbering of stored messages and tool calls.
 */
#include "zephalt/core/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace zephalt::core;
using zephalt::testing::TempDir;

namespace {

// A failed query marks the test as failed but doesn't stop it. The -1 that comes back is a value
// no caller here expects, so the comparison that uses it normally fails too.
std::int64_t scalar(Connection& conn, std::string_view sql) {
  auto value = conn.query_one(sql, {}, [](const Row& r) { return r.int64(0); });
  EXPECT_TRUE(value) << sql << ": " << value.error().full_text();
  return value.value_or(-1);
}

bool has_table(Connection& conn, std::string_view name) {
  // count(*) gives one row even when nothing matches, so a missing table reads as 0 and not as an
  // empty result. A query that fails also counts as "no such table".
  auto n = conn.query_one("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {name},
                          [](const Row& r) { return r.int64(0); });
  return n.value_or(0) == 1;
}

// Steps 3 and 4 stand in for the later migrations; the real 1 and 2 come first.
constexpr std::string_view kThree = "-- test step 3\nCREATE TABLE three (a INTEGER) STRICT;\n";
constexpr std::string_view kFour = "-- test step 4\nCREATE TABLE four (a INTEGER) STRICT;\n";
// The first statement works and the second fails, because the table nowhere doesn't exist. The
// step therefore breaks after it has already created four, which makes it visible whether the
// whole step is rolled back.
constexpr std::string_view kBrokenFour = "CREATE TABLE four (a INTEGER) STRICT;\nINSERT INTO nowhere VALUES (1);\n";

// The text of step 4 is a parameter so that a test can swap in kBrokenFour while versions 1 to 3
// stay the same. Indexes 0 and 1 need a built-in list of at least two steps.
std::vector<Migration> four_steps(std::string_view fourth = kFour) {
  auto builtin = builtin_migrations();
  return {builtin[0], builtin[1], Migration{3, "three", kThree}, Migration{4, "four", fourth}};
}

// Writes a history row without running any step, which lets tests set up histories the runner
// wouldn't produce itself, such as version 0 or a wrong checksum. The table is ensured first
// because the file may be new; some tests call this on a database that already has it.
Status record(Connection& conn, std::int64_t version, std::string_view checksum) {
  ZEP_TRY(ensure_migrations_table(conn));
  ZEP_TRY(
      conn.execute("INSERT INTO schema_migrations (version, name, checksum, applied_at) VALUES (?1, 'x', ?2, "
                   "'2025-01-01T00:00:00.000Z')",
                   {version, checksum}));
  return {};
}

// Goes through the real runner, so the rows carry true checksums and the tables exist. On a new
// file the runner makes no backup, so the folder stays unused and later checks on it see only the
// run under test. count must not exceed the four steps, as first() has that precondition.
Status apply_first(Connection& conn, const std::filesystem::path& backups, std::size_t count) {
  auto list = four_steps();
  ZEP_TRY(run_migrations(conn, backups, std::span<const Migration>(list).first(count)));
  return {};
}

}  // namespace

TEST(Migrations, ChecksumIsLowerCaseSha256) {
  // The digests are written out, not computed, so a change of algorithm, letter case or format
  // shows up here.
  EXPECT_EQ(migration_checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(migration_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto list = four_steps();
  // Pending means a version above the given one: from 1, 2, 3, 4, the value 2 leaves 3 and 4, and
  // the value 4 leaves nothing.
  EXPECT_EQ(pending_migrations(list, 2).size(), 2u);
  EXPECT_EQ(pending_migrations(list, 2).front().version, 3);
  EXPECT_TRUE(pending_migrations(list, 4).empty());
}

// Released texts are frozen: their checksums are recorded in every database they were applied to,
// so an edit would lock those databases out with "migration_checksum_mismatch".
TEST(Migrations, ReleasedTextsNeverChange) {
  auto list = builtin_migrations();
  // ASSERT ends the test here, so the indexing below can't run past the end of a shorter list.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].name, "foundation");
  EXPECT_EQ(migration_checksum(list[0].sql), "0ce37d419b6187fd22ccd5d676e9126ac9a5f835831d1b7886506cd176c3428e");
  EXPECT_EQ(list[1].name, "workspaces");
  EXPECT_EQ(migration_checksum(list[1].sql), "7207ed0777b9f065d7e712d028ff42246fcc3b9b1f6bac230fb86df17286bb95");
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[2].name, "threads");
  EXPECT_EQ(migration_checksum(list[2].sql), "ce915fc0d8d0e93724797718d3ec5ecfc0c935ede27b89f9d8a3f0ef3132bbcb");
  // Looked up by version number, so the check doesn't depend on the step's place in the list.
  const auto permissions = std::ranges::find(list, 4, &Migration::version);
  ASSERT_NE(permissions, list.end());
  EXPECT_EQ(permissions->name, "permissions");
  EXPECT_EQ(migration_checksum(permissions->sql), "8c5a42d14a55ee2c74686e8e093e5fbc42519dda2a6cc0d9a2e3d87c5ee0ed2b");
}

TEST(Migrations, BuiltinListOnANewFile) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  auto report = run_migrations(conn, tmp / "backups");
  ASSERT_TRUE(report) << report.error().full_text();
  EXPECT_EQ(report->from_version, 0);
  // Compared with the end of the built-in list, so adding a step needs no change here.
  EXPECT_EQ(report->to_version, builtin_migrations().back().version);
  EXPECT_FALSE(report->backup);
  EXPECT_FALSE(std::filesystem::exists(tmp / "backups")) << "a new database gets no copy";
  for (auto name : {"app_meta", "settings", "events", "workspaces", "terminals", "threads", "thread_messages",
                    "tool_calls", "thread_files", "permission_profiles", "permission_settings", "approvals",
                    "permission_grants", "permission_audit"}) {
    EXPECT_TRUE(has_table(conn, name)) << name;
  }
  auto checksums =
      conn.query_all("SELECT version, name, checksum FROM schema_migrations ORDER BY version", {},
                     [](const Row& r) -> Result<std::string> {
                       // The lambda spells out its return type because it can yield either a
                       // string or the error of a column read. A row becomes, for example, "1
                       // foundation " followed by its digest.
                       return std::to_string(ZEP_TRY(r.int64(0))) + " " + ZEP_TRY(r.text(1)) + " " + ZEP_TRY(r.text(2));
                     });
  ASSERT_TRUE(checksums);
  ASSERT_EQ(checksums->size(), builtin_migrations().size());
  EXPECT_EQ((*checksums)[0], "1 foundation " + migration_checksum(builtin_migrations()[0].sql));
  EXPECT_EQ((*checksums)[1], "2 workspaces " + migration_checksum(builtin_migrations()[1].sql));

  // A second run finds nothing to do.
  auto again = run_migrations(conn, tmp / "backups");
  ASSERT_TRUE(again);
  // With nothing pending, both versions are the latest one, and no copy is made although the
  // database is no longer new.
  EXPECT_EQ(again->from_version, again->to_version);
  EXPECT_FALSE(again->backup);
}

// The runner over a four-step list, from each kind of recorded history.
TEST(Migrations, RunnerTable) {
  // from and to are compared only when the run succeeds, since a failed run has no report. backup
  // is checked either way, through the folder on disk.
  struct Expect {
    std::string_view code;  // empty: success
    std::int64_t from = 0, to = 0;
    bool backup = false;
    std::int64_t recorded_after = 0;  // highest version recorded once the run is over
  };
  struct Case {
    std::string_view name;
    // Brings the fresh database to its starting history. It gets the same backup folder as the run
    // under test and must succeed itself.
    std::function<Status(Connection&, const std::filesystem::path&)> setup;
    std::vector<Migration> list;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"new file",
       [](Connection&, const std::filesystem::path&) -> Status { return {}; },
       four_steps(),
       {"", 0, 4, false, 4}},
      {"current",
       [](Connection& c, const std::filesystem::path& b) { return apply_first(c, b, 4); },
       four_steps(),
       {"", 4, 4, false, 4}},
      {"older: copy, then the rest",
       [](Connection& c, const std::filesystem::path& b) { return apply_first(c, b, 2); },
       four_steps(),
       {"", 2, 4, true, 4}},
      {"too new",
       [](Connection& c, const std::filesystem::path& b) -> Status {
         // The highest recorded version is then 5 while the list ends at 4.
         ZEP_TRY(apply_first(c, b, 4));
         return record(c, 5, "whatever");
       },
       four_steps(),
       {"schema_too_new", 0, 0, false, 5}},
      {"too new wins over unknown",
       [](Connection& c, const std::filesystem::path&) -> Status {
         // Version 0 alone would be reported as unknown and version 5 alone as too new. With both
         // recorded, the too-new answer must come first.
         ZEP_TRY(record(c, 0, "x"));
         return record(c, 5, "y");
       },
       four_steps(),
       {"schema_too_new", 0, 0, false, 5}},
      {"unknown version 0",
       [](Connection& c, const std::filesystem::path& b) -> Status {
         // The highest recorded version is 2, well within the list, so only the extra row 0, which
         // matches no step, can cause the refusal.
         ZEP_TRY(apply_first(c, b, 2));
         return record(c, 0, "x");
       },
       four_steps(),
       {"migration_unknown", 0, 0, false, 2}},
      {"unknown negative version",
       [](Connection& c, const std::filesystem::path&) { return record(c, -3, "x"); },
       four_steps(),
       {"migration_unknown", 0, 0, false, -3}},
      {"edited text",
       [](Connection& c, const std::filesystem::path& b) -> Status {
         ZEP_TRY(apply_first(c, b, 2));
         // Changing the recorded checksum has the same effect as editing the released text: the
         // two no longer agree.
         ZEP_TRY(
             c.execute("UPDATE schema_migrations SET checksum = ?1 WHERE version = 1", {migration_checksum("edited")}));
         return {};
       },
       four_steps(),
       {"migration_checksum_mismatch", 0, 0, false, 2}},
      {"gap passes",
       [](Connection& c, const std::filesystem::path&) -> Status {
         // Versions 1 and 3 are recorded and 2 is not. The runner starts from the highest, 3, so
         // it runs step 4 alone and doesn't go back for step 2. Both rows have the name 'x', which
         // shows that a differing name doesn't stop the run.
         ZEP_TRY(record(c, 1, migration_checksum(builtin_migrations()[0].sql)));
         return record(c, 3, migration_checksum(kThree));
       },
       four_steps(),
       {"", 3, 4, true, 4}},
      {"failure mid-way keeps the earlier step",
       [](Connection& c, const std::filesystem::path& b) { return apply_first(c, b, 2); },
       four_steps(kBrokenFour),
       {"migration_failed", 0, 0, true, 3}},
      {"misnumbered list",
       [](Connection&, const std::filesystem::path&) -> Status { return {}; },
       {builtin_migrations()[0], Migration{1, "again", kThree}},
       {"migration_sequence_invalid", 0, 0, false, 0}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto backups = tmp / "backups";
    auto conn = open_database(tmp / "zephalt.db").value();
    ASSERT_TRUE(c.setup(conn, backups));
    // Taken after setup, because setup creates tables of its own.
    const std::int64_t tables_before = scalar(conn, "SELECT count(*) FROM sqlite_master");

    auto report = run_migrations(conn, backups, c.list);
    if (c.expect.code.empty()) {
      ASSERT_TRUE(report) << report.error().full_text();
      EXPECT_EQ(report->from_version, c.expect.from);
      EXPECT_EQ(report->to_version, c.expect.to);
      EXPECT_EQ(report->backup.has_value(), c.expect.backup);
      if (report->backup) {
        EXPECT_TRUE(std::filesystem::exists(*report->backup));
        // The name holds the first step about to run, not the version left behind: from 2 gives
        // "zephalt-pre-v3-", and the gap case, from 3, gives "zephalt-pre-v4-".
        EXPECT_TRUE(
            report->backup->filename().string().starts_with("zephalt-pre-v" + std::to_string(c.expect.from + 1) + "-"))
            << *report->backup;
      }
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().code(), c.expect.code) << report.error().full_text();
      // In the migration_failed case step 3 has already been committed when step 4 breaks, so the
      // count of tables rightly grows. The refused histories must leave it as it was.
      if (c.expect.code != "migration_failed" && c.expect.code != "migration_sequence_invalid") {
        EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master"), tables_before) << "checks change nothing";
      }
    }
    // exists() has to come first, since is_empty() throws on a missing path. For a failed run the
    // folder is the only evidence of a backup, and an empty folder counts as none.
    EXPECT_EQ(std::filesystem::exists(backups) && !std::filesystem::is_empty(backups), c.expect.backup);
    EXPECT_FALSE(conn.in_transaction());
    // The misnumbered case starts from an empty file with no history written by setup, so
    // schema_migrations isn't relied on to exist there.
    if (c.expect.code != "migration_sequence_invalid") {
      EXPECT_EQ(scalar(conn, "SELECT coalesce(max(version), 0) FROM schema_migrations"), c.expect.recorded_after);
    }
  }
}

TEST(Migrations, FailedStepLeavesNothingOfItselfAndNamesItsVersion) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  ASSERT_TRUE(apply_first(conn, tmp / "backups", 2));
  // A row of user data stored before the upgrade, counted again at the end to show that the failed
  // step didn't disturb it.
  ASSERT_TRUE(conn.execute("INSERT INTO app_meta (key, value, updated_at) VALUES ('k', 'v', 't')"));
  auto list = four_steps(kBrokenFour);
  auto report = run_migrations(conn, tmp / "backups", list);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().category(), ErrorKind::Database);
  // The message names step 4, the one that broke, not step 3, where the run began. SQLite's own
  // wording is looked for in the full text only.
  EXPECT_EQ(report.error().message(), "Zephalt couldn't upgrade its database (step 4). Your data was left unchanged.");
  EXPECT_NE(report.error().full_text().find("no such table: nowhere"), std::string::npos) << report.error().full_text();
  // Steps commit one by one, so step 3 stays when step 4 fails.
  EXPECT_TRUE(has_table(conn, "three"));
  EXPECT_FALSE(has_table(conn, "four")) << "the failed step was rolled back whole";
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM app_meta"), 1);
}

TEST(Migrations, MessagesOfTheHistoryChecks) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  // This run uses the built-in list, so 9 has to stay above its last version for the history to
  // count as too new.
  ASSERT_TRUE(record(conn, 9, "x"));
  auto too_new = run_migrations(conn, tmp / "b");
  ASSERT_FALSE(too_new);
  EXPECT_EQ(
      too_new.error().message(),
      "Your Zephalt data was created by a newer version of Zephalt. Update Zephalt to open it \u2014 your data has "
      "not been changed.");
  // Clearing the rows but keeping the table lets one database serve for each history in turn. A
  // leftover 9 would keep giving the too-new message.
  ASSERT_TRUE(conn.execute("DELETE FROM schema_migrations"));
  ASSERT_TRUE(record(conn, 1, "x"));
  EXPECT_EQ(run_migrations(conn, tmp / "b").error().message(),
            "Zephalt's database history doesn't match this build. Zephalt stopped to protect your data.");
  ASSERT_TRUE(conn.execute("DELETE FROM schema_migrations"));
  ASSERT_TRUE(record(conn, 0, "x"));
  EXPECT_EQ(run_migrations(conn, tmp / "b").error().message(),
            "Zephalt found an unrecognized database change and stopped to protect your data.");
  // A list has to start at version 1, so a lone step 2 is refused. Row 0 is still recorded at this
  // point and would give the unrecognized-change message, so this also shows that the list is
  // checked before the history.
  std::vector<Migration> misnumbered{Migration{2, "two", "SELECT 1;"}};
  auto bad = run_migrations(conn, tmp / "b", misnumbered);
  EXPECT_EQ(bad.error().category(), ErrorKind::Internal);
  EXPECT_EQ(bad.error().message(), "Zephalt's database migrations are misnumbered.");
}

TEST(Migrations, FileThatIsNotADatabaseFailsAtTheLatestHere) {
  TempDir tmp;
  { std::ofstream(tmp / "zephalt.db") << std::string(8192, 'z'); }
  auto conn = open_database(tmp / "zephalt.db");
  // SQLite may not read the file header until the first real access, so the error can come from
  // opening or from the run. Either one is carried into the same report and must have the same
  // code.
  Result<MigrationReport> report = conn ? run_migrations(*conn, tmp / "backups") : fail(conn.error());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code(), "database_error");
}

TEST(Migrations, BackupFailureStopsTheUpgradeBeforeAnyStep) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  // The history is needed: a new database gets no copy, so its upgrade couldn't fail on the
  // backup.
  ASSERT_TRUE(apply_first(conn, tmp / "backups", 2));
  { std::ofstream(tmp / "not-a-folder") << "x"; }
  auto list = four_steps();
  // The backup path is an ordinary file, so no folder can be made or used there.
  auto report = run_migrations(conn, tmp / "not-a-folder", list);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code(), "backup_failed");
  EXPECT_EQ(scalar(conn, "SELECT max(version) FROM schema_migrations"), 2);
  EXPECT_FALSE(has_table(conn, "three"));
}

TEST(FoundationSchema, ConstraintsHold) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  ASSERT_TRUE(run_migrations(conn, tmp / "backups"));
  const std::string_view ws =
      "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, 'w', ?2, 't', 't')";
  ASSERT_TRUE(conn.execute(ws, {"w1", "/p"}));
  // A different id with the same path, so only the uniqueness of root_path can refuse it.
  auto same_root = conn.execute(ws, {"w2", "/p"});
  ASSERT_FALSE(same_root);
  EXPECT_EQ(same_root.error().code(), "database_error");

  struct Refused {
    std::string_view sql;
  };
  // One broken rule per statement, in order: a setting that isn't JSON, an event version of 0, a
  // payload that is cut-off JSON, an end_reason outside the accepted words, a workspace that
  // doesn't exist, and a blob where text belongs. The workspace case also depends on the
  // connection, as SQLite by default doesn't enforce foreign keys until they are switched on.
  for (Refused r :
       {Refused{"INSERT INTO settings (key, value, updated_at) VALUES ('k', 'not json', 't')"},
        Refused{"INSERT INTO events (id, type, version, occurred_at, source, payload) "
                "VALUES ('e', 'x', 0, 't', 'core', '{}')"},
        Refused{"INSERT INTO events (id, type, version, occurred_at, source, payload) "
                "VALUES ('e', 'x', 1, 't', 'core', '{')"},
        Refused{"INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at, end_reason) "
                "VALUES ('t', 'w1', 's', 'T', 0, 't', 'killed')"},
        Refused{"INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at) "
                "VALUES ('t', 'nope', 's', 'T', 0, 't')"},
        Refused{"INSERT INTO app_meta (key, value, updated_at) VALUES ('k', X'00', 't')"}}) {
    auto result = conn.execute(r.sql);
    EXPECT_FALSE(result) << r.sql;
    if (!result) {
      EXPECT_EQ(result.error().code(), "database_error") << r.sql;
    }
  }
  const std::string_view term =
      "INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at, end_reason) "
      "VALUES (?1, 'w1', 's', 'T', 0, 't', ?2)";
  ASSERT_TRUE(conn.execute(term, {"t1", "exited"}));
  ASSERT_TRUE(conn.execute(term, {"t2", "app_closed"}));
  // A null end_reason is accepted. The three terminals share position 0 in one workspace, so
  // position isn't unique.
  ASSERT_TRUE(conn.execute(term, {"t3", nullptr}));
  ASSERT_TRUE(
      conn.execute("INSERT INTO events (id, type, version, occurred_at, source, workspace_id, payload) "
                   "VALUES ('e1', 'x', 1, 't', 'core', 'w1', '{}')"));

  // The count covers the workspace row only; SQLite leaves rows removed by a foreign key action
  // out of its change count.
  EXPECT_EQ(conn.execute("DELETE FROM workspaces WHERE id = 'w1'").value(), 1);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM terminals"), 0) << "terminals go with their workspace";
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM events"), 1) << "events name workspaces by id only";

  // seq is never handed out twice, even after the highest row is gone.
  auto seq_of = [&](std::string_view id) -> Result<std::int64_t> {
    ZEP_TRY(
        conn.execute("INSERT INTO events (id, type, version, occurred_at, source, payload) "
                     "VALUES (?1, 'x', 1, 't', 'core', '{}')",
                     {id}));
    // Has to be read straight after the insert, before another one on this connection replaces it.
    return conn.last_insert_rowid();
  };
  std::int64_t second = seq_of("e2").value();
  ASSERT_TRUE(conn.execute("DELETE FROM events WHERE id = 'e2'"));
  // Plain rowid numbering takes the highest existing row plus one: with e1 at 1 and e2 at 2,
  // deleting e2 would give e3 the number 2 again. A counter that is kept apart gives 3.
  EXPECT_GT(seq_of("e3").value(), second);
}

// A database written by the version before messages and tool calls shared one counter, continued by
// the version after it: every row is numbered again in the order its transaction committed (its
// event's), not by the times a clock set back disorders, and the read mark and the counter follow.
TEST(RecordOrderMigration, RowsStoredBeforeTheSharedCounterTakeTheOrderTheyHappened) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  const auto builtin = builtin_migrations();
  const auto sixth = std::ranges::find(builtin, 6, &Migration::version);
  ASSERT_NE(sixth, builtin.end());
  // The range ends before step 6, so the database stops at version 5 and the rows below are stored
  // in the old layout.
  ASSERT_TRUE(run_migrations(conn, tmp / "backups", std::span<const Migration>(builtin.begin(), sixth)));
  for (std::string_view thread : {"A", "B"}) {
    ASSERT_TRUE(
        conn.execute("INSERT INTO threads (id, name, provider_id, provider_name, workspace_id, workspace_name, cwd, "
                     "permission_mode, status, created_at, last_activity_at) "
                     "VALUES (?1, ?1, 'claude-code', 'Claude Code', 'w', 'w', '/w', 'approve', 'idle', 't', 't')",
                     {thread}));
  }
  // A message or tool call as each version stored it: the row (seq from its own table's counter,
  // or from the one both share) and its event, in one transaction.
  enum class Era { Earlier, Shared };
  // Numbers the ids and also gives the expected total of rows at the end.
  int stored = 0;
  // An ASSERT in this lambda returns from the lambda only, so a failed store marks the test as
  // failed but the test goes on. second must be a single digit, because it is put after a fixed
  // "0" in the time.
  const auto store = [&](Era era, std::string_view thread, bool message, std::string_view text, int second,
                         bool with_event = true) {
    const std::string id = std::string(message ? "m" : "c") + std::to_string(++stored);
    const std::string at = "2026-01-01T00:00:0" + std::to_string(second) + ".000Z";
    // NULL lets SQLite number the row from its own table's counter. The shared form takes the
    // higher of the two counters plus one, and inserting that number raises the counter of the
    // table it went into, so the next row of either kind follows on. It is pasted into the SQL
    // because an expression can't be bound as a value.
    const std::string seq = era == Era::Earlier ? "NULL"
                                                : "(SELECT COALESCE(MAX(seq), 0) + 1 FROM sqlite_sequence "
                                                  "WHERE name IN ('thread_messages', 'tool_calls'))";
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute(message ? "INSERT INTO thread_messages (seq, id, thread_id, role, content, created_at) "
                                       "VALUES (" +
                                           seq + ", ?1, ?2, 'assistant', ?3, ?4)"
                                     : "INSERT INTO tool_calls (seq, id, thread_id, provider_call_id, tool, summary, "
                                       "status, requested_at) VALUES (" +
                                           seq +
                                           ", ?1, ?2, 'p', 'Bash', ?3, "
                                           "'completed', ?4)",
                             {id, thread, text, at}));
    if (with_event) {
      // The payload names its row through messageId or toolCallId. The text is inserted unescaped,
      // so it must not contain quotes or backslashes.
      const std::string payload =
          message ? R"({"messageId":")" + id + R"(","role":"assistant","threadId":")" + std::string(thread) + "\"}"
                  : R"({"summary":")" + std::string(text) + R"(","threadId":")" + std::string(thread) +
                        R"(","tool":"Bash","toolCallId":")" + id + "\"}";
      ASSERT_TRUE(
          conn.execute("INSERT INTO events (id, type, version, occurred_at, source, thread_id, payload) "
                       "VALUES (?1, ?2, 1, ?3, 'provider', ?4, ?5)",
                       {"e" + id, message ? "agent.message" : "tool.requested", at, thread, payload}));
    }
    ASSERT_TRUE(tx->commit());
  };
  // In the earlier era messages and tool calls count separately. The messages become task 1, B:
  // task 2, answer 1 3, answer 2 4 and the note 5; the calls become run 1 1, run 2 2 and B: run 1
  // 3. Numbers therefore repeat across the tables, and run 2 sorts before answer 1.
  store(Era::Earlier, "A", true, "A: task", 1);
  store(Era::Earlier, "A", false, "A: run 1", 2);
  store(Era::Earlier, "B", true, "B: task", 3);
  store(Era::Earlier, "A", true, "A: answer 1", 2);  // a clock set back: no later than the run before it
  store(Era::Earlier, "A", false, "A: run 2", 4);
  store(Era::Earlier, "B", false, "B: run 1", 5);
  store(Era::Earlier, "A", true, "A: answer 2", 6);
  // No event gives this row its place, and its time would sort it near the start. It must still
  // land after answer 2, the message just before it in its own table.
  store(Era::Earlier, "A", true, "A: note without its event", 1, false);
  ASSERT_TRUE(
      conn.execute("UPDATE threads SET last_read_seq = (SELECT seq FROM thread_messages WHERE content = 'A: answer 1') "
                   "WHERE id = 'A'"));
  // The shared rows continue from the higher counter, 5, and get 6, 7 and 8. Their times are all
  // 1, so sorting by time would move them ahead of older rows.
  store(Era::Shared, "A", false, "A: run 3", 1);
  store(Era::Shared, "A", true, "A: answer 3", 1);
  store(Era::Shared, "B", true, "B: answer", 1);

  const auto order = [&](std::string_view thread) {
    return conn
        .query_all(
            "SELECT text FROM (SELECT seq, content AS text FROM thread_messages WHERE thread_id = ?1 "
            "UNION ALL SELECT seq, summary FROM tool_calls WHERE thread_id = ?1) ORDER BY seq",
            {thread}, [](const Row& r) { return r.text(0); })
        .value_or(std::vector<std::string>{});
  };
  constexpr std::string_view kUnread =
      "SELECT COUNT(*) FROM thread_messages m JOIN threads t ON t.id = m.thread_id "
      "WHERE t.id = 'A' AND m.seq > t.last_read_seq";
  // The mark is at 3, the number of answer 1, so the messages numbered 4, 5 and 7 are unread.
  ASSERT_EQ(scalar(conn, kUnread), 3);
  const std::vector<std::string> happened{"A: task",  "A: run 1",    "A: answer 1",
                                          "A: run 2", "A: answer 2", "A: note without its event",
                                          "A: run 3", "A: answer 3"};
  // Makes sure the data really needs the step. Task and run 1 tie at 1, but run 2 at 2 comes
  // before answer 1 at 3 however the tie falls.
  ASSERT_NE(order("A"), happened) << "out of order before the step";

  ASSERT_TRUE(run_migrations(conn, tmp / "backups"));
  EXPECT_EQ(order("A"), happened);
  EXPECT_EQ(order("B"), (std::vector<std::string>{"B: task", "B: run 1", "B: answer"}));
  // Across both threads answer 1 is the fourth row committed. A mark left at 3 would make it
  // unread again and give 4.
  EXPECT_EQ(scalar(conn, kUnread), 3) << "the read mark stays after the same message";
  // All 11 rows must have different numbers across both tables, not just within each.
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(DISTINCT seq) FROM (SELECT seq FROM thread_messages UNION ALL "
                   "SELECT seq FROM tool_calls)"),
            stored);
  EXPECT_EQ(scalar(conn, "SELECT MAX(seq) FROM sqlite_sequence WHERE name IN ('thread_messages', 'tool_calls')"),
            stored)
      << "the shared counter goes on after the highest number";
  // sqlite_temp_master lists the temporary objects of this connection, so the run must leave no
  // helper table behind.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
}
