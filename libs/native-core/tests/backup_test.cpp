/*
 * Checks the copy of the database that is made before an upgrade: its name, its permissions, how
 * older copies are thinned out and what is left after a failure. Each fixture test opens a small
 * source database, fills the backup folder with files of chosen ages where needed, calls
 * backup_before_upgrade and compares the folder's contents with an exact list. The clock is fixed,
 * so the name of the new copy is known beforehand, and some tests use that to put obstacles in its
 * way.
 */
#include "zephalt/core/backup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

using namespace zephalt::core;
using zephalt::testing::FakeClock;
using zephalt::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// 42'999'900 nanoseconds is just short of 43 ms, yet the expected name says 042: the fraction is
// cut off, not rounded.
constexpr platform::SystemTime kNow{1'741'338'303, 42'999'900};  // 2025-03-07T09:05:03.042Z
constexpr std::string_view kNewName = "zephalt-pre-v3-2025-03-07T09-05-03-042Z.db";

// Sorted because a directory iterator gives entries in no fixed order, while the tests compare
// whole lists. Expected lists must therefore be written in byte order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An old copy whose modification time is `age_hours` in the past.
void old_copy(const fs::path& folder, std::string_view name, int age_hours) {
  fs::create_directories(folder);
  { std::ofstream(folder / name) << "old copy"; }
  // Comes after the stream has closed, since writing the file would set its modification time to
  // the present again.
  fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
}

// Gives each test a source database with one known row. Members are destroyed in reverse order, so
// source goes before tmp, and backups can be built from tmp because tmp is declared first. The
// backup folder is not created here: backup_before_upgrade has to make it when a test has not.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = open_database(tmp / "zephalt.db").value();
    ASSERT_TRUE(source.execute_batch("CREATE TABLE t (v TEXT) STRICT; INSERT INTO t VALUES ('payload');"));
  }
  FakeClock clock{kNow};
  TempDir tmp;
  Connection source;
  fs::path backups = tmp / "backups";
};

}  // namespace

TEST(BackupNames, FormAndRecognition) {
  EXPECT_EQ(backup_file_name(3, "2025-03-07T09:05:03.042Z"), kNewName);
  struct Case {
    std::string_view name;
    bool copy;
  };
  // A name counts when it begins with zephalt-pre-v, in lower case, and ends in .db, even with
  // nothing in between. Pruning relies on this to leave other files alone.
  for (Case c : {Case{kNewName, true}, Case{"zephalt-pre-v.db", true}, Case{"zephalt-pre-v3-x.db.partial", false},
                 Case{"zephalt-pre-v3-x.db.bak", false}, Case{"Zephalt-pre-v3-x.db", false}, Case{"zephalt.db", false},
                 Case{"xzephalt-pre-v3.db", false}}) {
    EXPECT_EQ(is_backup_file_name(c.name), c.copy) << c.name;
  }
}

TEST_F(BackupTest, CopiesTheWholeDatabaseOwnerOnly) {
  auto path = backup_before_upgrade(source, backups, 3);
  ASSERT_TRUE(path) << path.error().full_text();
  EXPECT_EQ(*path, backups / kNewName);
  EXPECT_EQ(names_in(backups), std::vector<std::string>{std::string(kNewName)}) << "no partial file left";
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backups.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto copy = Connection::open(*path, SQLITE_OPEN_READONLY, 0).value();
  EXPECT_EQ(copy.query_one("SELECT v FROM t", {}, [](const Row& r) { return r.text(0); }).value(), "payload");
}

TEST_F(BackupTest, PrunesToTheFiveMostRecentlyModified) {
  // Ages run from 99 hours for old1 down to 93 for old7. The new copy and the four youngest, old4
  // to old7, make five, so old1 to old3 go. The two files of 500 hours are older still but are not
  // recognised as copies, so they are neither counted nor deleted.
  for (int i = 1; i <= 7; ++i) old_copy(backups, "zephalt-pre-v2-old" + std::to_string(i) + ".db", 100 - i);
  old_copy(backups, "notes.txt", 500);
  old_copy(backups, "zephalt-pre-v2-older.db.bak", 500);
  ASSERT_TRUE(backup_before_upgrade(source, backups, 3));
  EXPECT_EQ(names_in(backups),
            (std::vector<std::string>{"notes.txt", "zephalt-pre-v2-old4.db", "zephalt-pre-v2-old5.db",
                                      "zephalt-pre-v2-old6.db", "zephalt-pre-v2-old7.db", "zephalt-pre-v2-older.db.bak",
                                      std::string(kNewName)}));
}

TEST_F(BackupTest, FewerThanFiveCopiesAreAllKept) {
  for (int i = 1; i <= 3; ++i) old_copy(backups, "zephalt-pre-v2-old" + std::to_string(i) + ".db", i);
  ASSERT_TRUE(backup_before_upgrade(source, backups, 3));
  EXPECT_EQ(list_backups(backups).value().size(), 4u);
}

TEST_F(BackupTest, StalePartialsGoAndASameNamedCopyIsReplaced) {
  // Of the two partial files, only the one named like a copy is cleared away.
  old_copy(backups, "zephalt-pre-v2-2024-01-01T00-00-00-000Z.db.partial", 10);
  old_copy(backups, "other.db.partial", 10);
  old_copy(backups, kNewName, 1);  // same version, same millisecond
  auto path = backup_before_upgrade(source, backups, 3);
  ASSERT_TRUE(path);
  EXPECT_EQ(names_in(backups), (std::vector<std::string>{"other.db.partial", std::string(kNewName)}));
  // The file placed here earlier held the plain text "old copy", so a query that works shows the
  // contents were replaced.
  auto copy = Connection::open(*path, SQLITE_OPEN_READONLY, 0).value();
  EXPECT_TRUE(copy.query_one("SELECT v FROM t", {}, [](const Row& r) { return r.text(0); }));
}

TEST_F(BackupTest, FailuresAreBackupFailedAndLeaveNoPartial) {
  // An ASSERT inside the lambda ends only the lambda, so the later cases still run. The message is
  // the same for each cause, which is why the cause is looked for in the full text.
  auto expect_failed = [](const Result<fs::path>& r, std::string_view cause) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "backup_failed");
    EXPECT_EQ(r.error().category(), ErrorKind::Filesystem);
    EXPECT_EQ(r.error().message(), "Zephalt couldn't back up its database before upgrading, so it didn't upgrade.");
    EXPECT_NE(r.error().full_text().find(cause), std::string::npos) << r.error().full_text();
  };
  // The folder cannot be made.
  { std::ofstream(tmp / "file") << "x"; }
  expect_failed(backup_before_upgrade(source, tmp / "file" / "backups", 3), "Not a directory");

  // The partial file cannot be opened (a folder stands in its place).
  fs::create_directories(backups / (std::string(kNewName) + ".partial") / "inner");
  expect_failed(backup_before_upgrade(source, backups, 3), "unable to open");
  // Removes the obstacle; otherwise the next case would fail at the partial file again and never
  // reach the rename.
  fs::remove_all(backups);

  // The rename cannot replace the target (a non-empty folder of that name).
  fs::create_directories(backups / kNewName / "inner");
  expect_failed(backup_before_upgrade(source, backups, 3), "rename");
  // The one name left is the blocking folder itself, not a copy.
  EXPECT_EQ(names_in(backups), std::vector<std::string>{std::string(kNewName)}) << "partial deleted";
}

TEST_F(BackupTest, SourceThatStaysLockedGivesUpWithinTheBound) {
  auto holder = Connection::open(tmp / "zephalt.db", SQLITE_OPEN_READWRITE, 0).value();
  // In rollback-journal mode an exclusive transaction keeps out readers as well, so the source
  // cannot be copied while it lasts.
  ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('held');"));
  // Keeps single lock waits at 10 ms, far below the 100 ms limit given to the backup.
  source.set_busy_timeout(10);
  auto result = backup_before_upgrade(source, backups, 3, BackupOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "backup_failed");
  EXPECT_NE(result.error().full_text().find("stayed busy"), std::string::npos) << result.error().full_text();
  // is_empty throws when the path does not exist, so this also shows that the folder itself was
  // made and stays.
  EXPECT_TRUE(fs::is_empty(backups));
  ASSERT_TRUE(holder.execute_batch("COMMIT"));
  EXPECT_TRUE(backup_before_upgrade(source, backups, 3)) << "works once the lock is gone";
}
