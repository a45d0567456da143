/*
 * Exercises the SQLite layer on real files in temporary folders: opening, statements, transactions
 * and the point at which a connection refuses to write. Failures come back as error values, so the
 * tests look at codes such as database_error and database_busy. The DbTest fixture opens one
 * database with a table t, and the lock tests add a second connection to the same file, where the
 * order in which locks are taken decides the outcome. The last tests damage or delete the file
 * under a connection and check that writing stops while reads can still run.
 */
#include "zephalt/core/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

using namespace zephalt::core;
using zephalt::testing::mode_of;
using zephalt::testing::TempDir;

namespace {

// The table name is joined into the SQL because SQLite parameters can stand only for values, not
// for names. Callers pass fixed names.
Result<std::int64_t> count(Connection& conn, std::string_view table) {
  return conn.query_one("SELECT count(*) FROM " + std::string(table), {}, [](const Row& r) { return r.int64(0); });
}

// The table is shaped for the tests: the unique name provokes constraint failures and the nullable
// note serves the optional reads. conn starts out empty and receives its connection in SetUp. It
// is declared after tmp, so it is destroyed before the folder object.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(tmp / "zephalt.db");
    ASSERT_TRUE(opened) << opened.error().full_text();
    conn = std::move(*opened);
    ASSERT_TRUE(
        conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, note TEXT) STRICT;"));
  }
  // A second connection to the same file, as another process would hold it.
  Connection other() {
    // Without SQLITE_OPEN_CREATE only an existing file is opened, so a wrong path fails instead of
    // starting a second, empty database.
    auto second = Connection::open(tmp / "zephalt.db", SQLITE_OPEN_READWRITE, 0);
    // ASSERT works only in functions returning void, so this one has to use EXPECT.
    EXPECT_TRUE(second);
    return std::move(*second);
  }
  TempDir tmp;
  Connection conn;
};

}  // namespace

TEST(OpenDatabase, CreatesFolderAndOwnerOnlyFileWithForeignKeysOn) {
  TempDir tmp;
  auto path = tmp / "data" / "nested" / "zephalt.db";
  auto conn = open_database(path);
  ASSERT_TRUE(conn) << conn.error().full_text();
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // Must be checked before the first table is created: SQLite writes its first page only when
  // there is something to store.
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "created empty";
  // SQLite keeps this setting per connection, not in the file, so each open has to turn it on
  // again.
  auto fk = conn->query_one("PRAGMA foreign_keys", {}, [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(fk.value(), 1);
  auto sync = conn->query_one("PRAGMA synchronous", {}, [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(sync.value(), 1) << "NORMAL";
  auto mode = conn->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
  EXPECT_EQ(mode.value(), "delete") << "write-ahead logging only after the migrations";

  ASSERT_TRUE(conn->execute_batch("CREATE TABLE x (a INTEGER) STRICT; INSERT INTO x VALUES (1);"));
  ASSERT_TRUE(set_wal_journal(*conn));
  EXPECT_TRUE(checkpoint(*conn));
  // Has to be looked at while the connection is open, since SQLite normally deletes the -wal file
  // when the last connection closes.
  EXPECT_EQ(mode_of(tmp / "data" / "nested" / "zephalt.db-wal"), 0600u) << "journal files follow the database file";
  conn->close();
  auto again = open_database(path);
  ASSERT_TRUE(again);
  // Write-ahead logging is recorded in the database file itself, so a new connection finds it
  // without another call to set_wal_journal.
  EXPECT_EQ(again->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }).value(), "wal");
}

TEST(OpenDatabase, FolderThatCannotBeCreatedAndFileThatIsNotADatabase) {
  TempDir tmp;
  { std::ofstream(tmp / "blocker") << "a file"; }
  auto blocked = open_database(tmp / "blocker" / "zephalt.db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), "data_dir_unavailable");
  EXPECT_EQ(blocked.error().category(), ErrorKind::Filesystem);
  EXPECT_EQ(blocked.error().message(), "Zephalt couldn't create its data folder.");
  EXPECT_NE(blocked.error().full_text().find("Not a directory"), std::string::npos) << blocked.error().full_text();

  { std::ofstream(tmp / "junk.db") << std::string(4096, 'x'); }
  // SQLite may not read the header until a statement needs it, so opening junk can succeed. The
  // test accepts the failure from the open or from the first read.
  auto junk = open_database(tmp / "junk.db");
  Result<std::int64_t> read = junk ? count(*junk, "sqlite_master") : fail(junk.error());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "database_error");
  EXPECT_FALSE(read.error().is_retryable());
}

TEST_F(DbTest, StatementRules) {
  struct Case {
    std::string_view sql;
    bool ok;
  };
  // Only spaces and comments may follow the first statement. Text holding nothing but a comment
  // needs its own check, because SQLite reports success for it and hands back no statement.
  for (Case c : {Case{"SELECT 1", true}, Case{"SELECT 1;", true}, Case{"SELECT 1; -- trailing comment\n", true},
                 Case{"SELECT 1; /* block */  ", true}, Case{"SELECT 1; SELECT 2", false},
                 Case{"-- only a comment", false}, Case{"SELEC 1", false}}) {
    auto stmt = conn.prepare(c.sql);
    EXPECT_EQ(stmt.has_value(), c.ok) << c.sql;
    if (!stmt) {
      EXPECT_EQ(stmt.error().code(), "database_error") << c.sql;
    }
  }

  EXPECT_EQ(conn.execute("INSERT INTO t (name, note) VALUES (?1, ?2)", {"a", nullptr}).value(), 1);
  EXPECT_EQ(
      conn.execute("INSERT INTO t (name, note) VALUES (?1, ?2)", {std::string("b"), std::optional<std::string>("x")})
          .value(),
      1);
  // An empty text is a text, not null, also when the view points nowhere.
  EXPECT_EQ(conn.execute("INSERT INTO t (name, note) VALUES (?1, ?2)", {"empty", std::string_view{}}).value(), 1);
  EXPECT_EQ(
      conn.query_one("SELECT note FROM t WHERE name = 'empty'", {}, [](const Row& r) { return r.optional_text(0); })
          .value(),
      std::optional<std::string>(""));
  // Takes the third row away again, so that the update below counts 2 and the listing holds only a
  // and b.
  ASSERT_TRUE(conn.execute("DELETE FROM t WHERE name = 'empty'"));
  // Parameter count must match exactly.
  EXPECT_EQ(conn.execute("INSERT INTO t (name) VALUES (?1)", {"c", "extra"}).error().code(), "database_error");
  // SQLite treats an unbound parameter as NULL, so without the count check this would quietly
  // store a row with no note.
  EXPECT_EQ(conn.execute("INSERT INTO t (name, note) VALUES (?1, ?2)", {"c"}).error().code(), "database_error");
  // execute refuses a statement that returns rows.
  EXPECT_EQ(conn.execute("SELECT * FROM t").error().code(), "database_error");
  EXPECT_EQ(conn.execute("UPDATE t SET note = ?1", {"n"}).value(), 2) << "changed-row count";

  // Typed reads.
  auto rows = conn.query_all("SELECT id, name, note FROM t ORDER BY id", {}, [](const Row& r) -> Result<std::string> {
    std::int64_t id = ZEP_TRY(r.int64(0));
    std::string name = ZEP_TRY(r.text(1));
    auto note = ZEP_TRY(r.optional_text(2));
    return std::to_string(id) + name + note.value_or("-");
  });
  ASSERT_TRUE(rows);
  // For the first row, id 1, name a and the note n set by the update join to 1an.
  EXPECT_EQ(*rows, (std::vector<std::string>{"1an", "2bn"}));
  // SQLite's own column call would convert the text a to 0 without complaint, so the type has to
  // be compared before the value is read.
  EXPECT_EQ(
      conn.query_one("SELECT name FROM t WHERE id = ?1", {1}, [](const Row& r) { return r.int64(0); }).error().code(),
      "database_error")
      << "text read as an integer";
  EXPECT_FALSE(conn.query_one("SELECT 1", {}, [](const Row& r) { return r.text(0); })) << "integer read as text";
  EXPECT_FALSE(conn.query_one("SELECT 1", {}, [](const Row& r) { return r.int64(1); })) << "no such column";
  EXPECT_EQ(conn.query_one("SELECT NULL", {}, [](const Row& r) { return r.optional_int64(0); }).value(), std::nullopt);

  // No row: an error the caller can recognise, or nothing for the optional read.
  auto missing = conn.query_one("SELECT name FROM t WHERE id = ?1", {99}, [](const Row& r) { return r.text(0); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "database_error");
  EXPECT_TRUE(is_no_row_error(missing.error()));
  // This failure has the same code, database_error, so a caller cannot tell a missing row by the
  // code alone.
  EXPECT_FALSE(is_no_row_error(conn.execute("SELECT 1").error()));
  EXPECT_EQ(
      conn.query_optional("SELECT name FROM t WHERE id = ?1", {99}, [](const Row& r) { return r.text(0); }).value(),
      std::nullopt);

  // A UNIQUE failure is a plain database error.
  auto dup = conn.execute("INSERT INTO t (name) VALUES (?1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "database_error");
  // The same insert would fail again however often it is repeated, unlike a lock that goes away.
  EXPECT_FALSE(dup.error().is_retryable());
  EXPECT_NE(dup.error().full_text().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(DbTest, BatchRunsEveryStatementAndStopsAtTheFirstFailure) {
  // A batch without statements succeeds, whereas prepare refuses the same kind of text.
  EXPECT_TRUE(conn.execute_batch("-- nothing here\n  /* nor here */ "));
  EXPECT_TRUE(conn.execute_batch(""));
  // The first x is stored, the SELECT runs and its rows are dropped, then the second x breaks the
  // unique rule. No transaction surrounds the batch, so the first x stays and the count is 1.
  auto batch = conn.execute_batch(
      "INSERT INTO t (name) VALUES ('x'); SELECT * FROM t; INSERT INTO t (name) VALUES ('x'); INSERT INTO t (name) "
      "VALUES ('y');");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code(), "database_error");
  EXPECT_EQ(count(conn, "t").value(), 1) << "stopped at the duplicate; 'y' never ran";
}

TEST_F(DbTest, WriteLockHeldByAnotherConnectionIsBusyAndRetryable) {
  Connection holder = other();
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for the first write.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE; INSERT INTO t (name) VALUES ('held');"));
  // Shortens the wait for the lock to 50 ms, so the expected failure comes quickly.
  conn.set_busy_timeout(50);
  auto write = conn.execute("INSERT INTO t (name) VALUES (?1)", {"mine"});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), "database_busy");
  EXPECT_TRUE(write.error().is_retryable());
  EXPECT_EQ(write.error().message(), "Zephalt's local database is busy. Try again in a moment.");
  ASSERT_TRUE(holder.execute_batch("COMMIT"));
  EXPECT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"mine"})) << "free again after the holder commits";
}

TEST_F(DbTest, TableLockedByAPendingReadIsBusyToo) {
  ASSERT_TRUE(conn.execute_batch("INSERT INTO t (name) VALUES ('a'), ('b');"));
  auto reading = conn.prepare("SELECT name FROM t");
  ASSERT_TRUE(reading);
  // One step returns the first of the two rows and leaves the read unfinished, which is what
  // stands in the way of the DROP.
  ASSERT_TRUE(reading->step().value());
  // Both statements belong to one connection, so SQLite reports "locked" instead of "busy", and
  // waiting could not help. The two conditions share the code database_busy, and only the full
  // text tells them apart.
  auto drop = conn.execute_batch("DROP TABLE t");
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().code(), "database_busy");
  EXPECT_NE(drop.error().full_text().find("locked"), std::string::npos) << drop.error().full_text();
}

TEST_F(DbTest, ReleasedGuardRollsBackAFailedWrite) {
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"first"}));
    // A broken constraint undoes only its own statement and leaves the transaction open. The first
    // insert is still pending here and goes away only when the guard is released.
    ASSERT_FALSE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"first"})) << "the failing statement";
  }  // released without commit
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count(conn, "t").value(), 0);

  {
    auto tx = Transaction::begin(conn).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"kept"}));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(count(conn, "t").value(), 1);

  {
    // SQLite ended the transaction already: releasing the guard runs nothing and fails nothing.
    auto tx = Transaction::begin(conn).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"gone"}));
    ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count(conn, "t").value(), 1);
}

TEST_F(DbTest, FailedCommitLeavesNothingBehind) {
  // Another connection holding a read lock keeps our COMMIT from taking the file.
  Connection reader = other();
  ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"before"}));
  // A deferred transaction takes no lock until it reads, so the SELECT is needed to get the shared
  // lock, which then lasts until the reader commits.
  ASSERT_TRUE(reader.execute_batch("BEGIN DEFERRED; SELECT count(*) FROM t;"));
  conn.set_busy_timeout(50);
  {
    auto tx = Transaction::begin(conn).value();
    // In rollback-journal mode a writer can prepare its change beside a reader. Only the commit
    // needs the file to itself, so the insert succeeds and the failure shows up one step later.
    ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1)", {"during"}));
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code(), "database_busy");
  }
  // SQLite keeps a transaction open when its COMMIT finds the file busy, so it takes a rollback to
  // get here. Without one, the row called during would still be pending.
  EXPECT_FALSE(conn.in_transaction());
  ASSERT_TRUE(reader.execute_batch("COMMIT"));
  EXPECT_EQ(count(conn, "t").value(), 1);
  EXPECT_EQ(count(reader, "t").value(), 1);
}

// Statements come from the connection's cache: a text in use is prepared afresh for a nested
// use, a statement given back starts again with no parameters, many more texts than the cache
// holds still work, and a statement outliving its connection is harmless.
TEST_F(DbTest, CachedStatementsAreResetAndNeverShared) {
  ASSERT_TRUE(conn.execute("INSERT INTO t (name) VALUES (?1), (?2)", {"a", "b"}));
  // A null parameter matches each row and a name matches just its own, so the rows returned show
  // what is bound.
  constexpr std::string_view kNames = "SELECT name FROM t WHERE ?1 IS NULL OR name = ?1 ORDER BY id";
  std::vector<std::string> pairs;
  {
    Statement outer = conn.prepare(kNames).value();
    ASSERT_TRUE(outer.bind({std::nullopt}));
    // If the inner query were given this same statement, it would reset it and the loop would lose
    // its place. The pairs a=a and b=b show that both rows were visited once.
    while (outer.step().value()) {
      const std::string name = outer.row().text(0).value();
      // The same text while the outer statement is still stepping.
      auto inner = conn.query_all(kNames, {name}, [](const Row& r) { return r.text(0); }).value();
      pairs.push_back(name + "=" + (inner.empty() ? "" : inner.front()));
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"a=a", "b=b"}));
  // Leaves b as the last value bound to this text. If it survived in the reused statement, the
  // next step would return b instead of a.
  ASSERT_EQ(conn.query_all(kNames, {"b"}, [](const Row& r) { return r.text(0); }).value().size(), 1u);
  {
    Statement again = conn.prepare(kNames).value();
    ASSERT_TRUE(again.step().value()) << "a given-back statement starts over with its parameters cleared";
    EXPECT_EQ(again.row().text(0).value(), "a");
  }
  for (int i = 0; i < 200; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    EXPECT_EQ(conn.query_one(sql, {}, [](const Row& r) { return r.int64(0); }).value(), i);
  }
  EXPECT_EQ(count(conn, "t").value(), 2);
  Statement outliving = conn.prepare(kNames).value();
  conn.close();
}

TEST_F(DbTest, DamageFoundByAStatementStopsEveryLaterWrite) {
  // 300 notes of 900 bytes come to about 270,000 bytes, more than 65 pages of 4096 bytes. The page
  // overwritten below, the 41st, therefore lies well inside the file.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "n" + std::to_string(i);
    const std::string note(900, 'x');
    ASSERT_TRUE(conn.execute("INSERT INTO t (name, note) VALUES (?1, ?2)", {name, note}));
  }
  const auto page_size = conn.query_one("PRAGMA page_size", {}, [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(page_size);
  // Closed before the file is changed, so that the new connection has to read the pages from disk
  // and cannot use cached ones.
  conn.close();
  {
    // Scribble over a page in the middle of the table, as a failing disk would.
    std::fstream file(tmp / "zephalt.db", std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the existing contents, so only this one page
    // changes.
    file.seekp(*page_size * 40);
    file << std::string(static_cast<std::size_t>(*page_size), '\x7f');
  }
  auto reopened = open_database(tmp / "zephalt.db");
  ASSERT_TRUE(reopened) << "the damage is not where opening looks";
  conn = std::move(*reopened);
  EXPECT_FALSE(conn.damaged());
  // u has to be created before the damage is met, because afterwards this connection takes no more
  // writes.
  ASSERT_TRUE(conn.execute("CREATE TABLE u (x TEXT) STRICT")) << "nothing has met the damage yet";

  // Reading the notes of all rows walks the whole table and so reaches the overwritten page. That
  // failure is what turns damaged() on.
  auto read = conn.query_all("SELECT note FROM t", {}, [](const Row& r) { return r.text(0); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "database_error");
  EXPECT_TRUE(conn.damaged());

  // The pages of u are intact, so SQLite alone would accept this insert. The refusal comes from
  // what the connection remembers.
  auto write = conn.execute("INSERT INTO u (x) VALUES ('after')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), "database_error");
  EXPECT_EQ(write.error().message(), "Zephalt couldn't read or write its local database.");
  EXPECT_FALSE(conn.execute_batch("INSERT INTO u (x) VALUES ('batch')"));
  auto in_transaction = Transaction::begin(conn);
  ASSERT_TRUE(in_transaction) << "beginning writes nothing";
  EXPECT_FALSE(conn.execute("INSERT INTO u (x) VALUES ('inside')"));
  in_transaction->rollback();
  // A failed read would show as -1, so 0 means that the read worked and that none of the three
  // refused inserts left a row.
  EXPECT_EQ(count(conn, "u").value_or(-1), 0) << "reads of undamaged pages still work";
}

// The database file deleted under the connection, in both journal modes: in rollback mode SQLite
// refuses the next write itself; in write-ahead-log mode a later commit asks and answers the
// error. From then on every write is refused and nothing brings the file back.
TEST(DbMoved, DeletedFileStopsWritingInEitherJournalMode) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "wal" : "rollback journal");
    TempDir tmp;
    auto conn = open_database(tmp / "zephalt.db").value();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x INTEGER) STRICT"));
    if (wal) {
      ASSERT_TRUE(set_wal_journal(conn));
    }
    // Stored before the deletion so that the read at the end finds a row even when no later insert
    // succeeds, as in rollback mode.
    ASSERT_TRUE(conn.execute("INSERT INTO t (x) VALUES (0)"));
    // One list serves both modes, since remove returns false for a file that is not there and does
    // not throw.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(tmp.path() / (std::string("zephalt.db") + suffix));
    }

    // A commit asks at most once a second; until then writes go on into the deleted file.
    std::optional<ZepError> refused;
    // The 30 seconds only bound a failing run; with one check a second, the loop normally ends far
    // sooner.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 1; !refused && std::chrono::steady_clock::now() < give_up; ++i) {
      auto tx = Transaction::begin(conn);
      ASSERT_TRUE(tx);
      // The refusal can come from the insert or from the commit, so both are checked. If the
      // insert fails, tx is released without a commit.
      if (auto inserted = conn.execute("INSERT INTO t (x) VALUES (?1)", {i}); !inserted) {
        refused = inserted.error();
      } else if (auto committed = tx->commit(); !committed) {
        refused = committed.error();
      }
    }
    ASSERT_TRUE(refused) << "the deletion was never noticed";
    EXPECT_EQ(refused->code(), "database_error");
    EXPECT_TRUE(conn.damaged());
    auto later = conn.execute("INSERT INTO t (x) VALUES (-1)");
    ASSERT_FALSE(later);
    // The first refusal may carry SQLite's own wording, so only its code is compared. A later one
    // must give the moved-database error in full.
    EXPECT_EQ(later.error().full_text(), database_moved_error().full_text());
    // On Linux a deleted file stays readable through a descriptor that is still open. A failed
    // read would give 0 and not match.
    EXPECT_EQ(conn.query_one("SELECT count(*) > 0 FROM t", {}, [](const Row& r) { return r.int64(0); }).value_or(0), 1)
        << "reads still run";
    EXPECT_FALSE(std::filesystem::exists(tmp / "zephalt.db"));
  }
}
