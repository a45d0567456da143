/*
 * Checks the small key/value store kept in the app_meta table, working on real database files. The
 * table exists only after run_migrations, so the first test runs it before any read or write,
 * while the second leaves it out to get errors back. The fake clock supplies the times written to
 * updated_at.
 */
#include "zephalt/core/app_meta.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/migrations.hpp"

using namespace zephalt::core;
using zephalt::testing::FakeClock;
using zephalt::testing::TempDir;

TEST(AppMeta, GetSetOverwriteAndDelete) {
  FakeClock clock({1'741'338'303, 42'000'000});
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();
  ASSERT_TRUE(run_migrations(conn, tmp / "backups"));

  EXPECT_EQ(app_meta_get(conn, kMetaFirstRunAt).value(), std::nullopt) << "never written: absent, not an error";
  ASSERT_TRUE(app_meta_set(conn, kMetaLastVersion, "0.1.0"));
  // Moves the clock on by one second, from 09:05:03.042 to 09:05:04.000 UTC, so the time read
  // below can only come from the second write.
  FakeClock::set({1'741'338'304, 0});
  ASSERT_TRUE(app_meta_set(conn, kMetaLastVersion, "0.2.0"));
  EXPECT_EQ(app_meta_get(conn, kMetaLastVersion).value(), "0.2.0");
  auto rows = conn.query_all("SELECT value, updated_at FROM app_meta", {}, [](const Row& r) -> Result<std::string> {
    return ZEP_TRY(r.text(0)) + " " + ZEP_TRY(r.text(1));
  });
  EXPECT_EQ(rows.value(), std::vector<std::string>{"0.2.0 2025-03-07T09:05:04.000Z"})
      << "one row per key, time rewritten";

  // Inside a transaction that rolls back, the write is gone with it.
  {
    // The guard is never committed, so its release at the closing brace undoes the write. The read
    // therefore has to follow the block.
    auto tx = Transaction::begin(conn).value();
    ASSERT_TRUE(app_meta_set(conn, kMetaActiveWorkspaceId, "0189f0e2-6d1a-7c3b-9f00-12ab34cd56ef"));
  }
  EXPECT_EQ(app_meta_get(conn, kMetaActiveWorkspaceId).value(), std::nullopt);

  ASSERT_TRUE(app_meta_set(conn, kMetaActiveWorkspaceId, "x"));
  ASSERT_TRUE(app_meta_delete(conn, kMetaActiveWorkspaceId));
  ASSERT_TRUE(app_meta_delete(conn, kMetaActiveWorkspaceId)) << "deleting an absent key is fine";
  EXPECT_EQ(app_meta_get(conn, kMetaActiveWorkspaceId).value(), std::nullopt);
}

TEST(AppMeta, DatabaseFailuresComeBack) {
  TempDir tmp;
  auto conn = open_database(tmp / "zephalt.db").value();  // no migrations: no table
  auto got = app_meta_get(conn, kMetaFirstRunAt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "database_error");
  EXPECT_EQ(app_meta_set(conn, kMetaFirstRunAt, "t").error().code(), "database_error");
}
