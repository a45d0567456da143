/*
 * Runs settings loading, patching and updating against a fresh database in each test that needs
 * one. Rows are planted and read back with direct SQL, so checks on the tables don't go through
 * the code under test. Several tests take their cases from table files and trace the file line, so
 * a failure points at its row. Update tests also subscribe to an event bus and compare the
 * returned settings, the stored rows and the events: an accepted change shows in each of them, a
 * refused one in none.
 */
#include "zephalt/core/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/test_db.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/store.hpp"

namespace {

using namespace zephalt::core;
using zephalt::testing::LogRecorder;
using zephalt::testing::TestDatabase;

// Tests compare this with dumped text, so the key order counts as well as the values.
constexpr std::string_view kDefaults =
    R"({"theme":"system","motion":"system","density":"comfortable","sidebarCollapsed":false})";

using zephalt::testing::read_table;

// Values are stored as JSON text, so a string carries its own quotes, as in "dark" with the quotes
// included. The fixed default time lets a later check tell an untouched row from a rewritten one.
// A failed ASSERT here marks the test as failed but returns only from this helper.
void store(Connection& conn, std::string_view key, std::string_view value,
           std::string_view at = "2025-01-01T00:00:00.000Z") {
  ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)", {key, value, at}));
}

struct StoredSetting {
  std::string key, value, updated_at;
};

// Sorting by key makes index checks stable: appearance.theme comes before layout.sidebarCollapsed.
std::vector<StoredSetting> stored_rows(Connection& conn) {
  return conn
      .query_all("SELECT key, value, updated_at FROM settings ORDER BY key", {},
                 [](const Row& row) -> Result<StoredSetting> {
                   return StoredSetting{row.text(0).value(), row.text(1).value(), row.text(2).value()};
                 })
      .value();
}

// Counts recorded events, which tests check apart from the events delivered to subscribers.
std::int64_t event_count(Connection& conn) {
  return conn.query_one("SELECT COUNT(*) FROM events", {}, [](const Row& row) { return row.int64(0); }).value();
}

TEST(Settings, EmptyTableLoadsTheDefaults) {
  TestDatabase db;
  auto settings = Settings::load(db.conn());
  ASSERT_TRUE(settings) << settings.error().full_text();
  EXPECT_EQ(settings->serialize().dump(), kDefaults);
}

// Cells hold the key, the stored value, the expected settings and the expected number of warnings.
// Loading must succeed for each row, even where a warning is expected.
TEST(Settings, LoadTable) {
  for (const auto& row : read_table("settings_load.tsv")) {
    SCOPED_TRACE("settings_load.tsv line " + std::to_string(row.line));
    // Guards the indexing below. A failed ASSERT ends the whole test, so later rows are not tried.
    ASSERT_EQ(row.cells.size(), 4u);
    TestDatabase db;
    LogRecorder logs;
    store(db.conn(), row.cells[0], row.cells[1]);
    auto settings = Settings::load(db.conn());
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_EQ(settings->serialize().dump(), row.cells[2]);
    const auto warnings = logs.with_event("settings.invalid_value", "WARN");
    ASSERT_EQ(warnings.size(), std::stoul(row.cells[3]));
    for (const auto& record : warnings) {
      EXPECT_EQ(record["target"], "zephalt_core::settings");
      // Whole-object equality means the warning may carry the key but not the rejected value.
      EXPECT_EQ(record["fields"], (nlohmann::json{{"event", "settings.invalid_value"}, {"key", row.cells[0]}}));
    }
  }
}

// With the table gone the query itself fails, unlike a bad stored value, which still loads.
TEST(Settings, LoadFailsOnlyWhenTheQueryFails) {
  TestDatabase db;
  ASSERT_TRUE(db.conn().execute_batch("DROP TABLE settings"));
  auto settings = Settings::load(db.conn());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code(), "database_error");
}

TEST(SettingsPatch, RefusedPatches) {
  for (const auto& row : read_table("settings_refused_patches.tsv")) {
    SCOPED_TRACE("settings_refused_patches.tsv line " + std::to_string(row.line));
    // The parse throws on malformed text, so each row must be valid JSON that from_json then
    // refuses.
    auto patch = SettingsPatch::from_json(nlohmann::json::parse(row.cells.at(0)));
    EXPECT_FALSE(patch);
  }
}

// The second cell is either the full settings expected after the patch or an error code, and its
// first character decides: a brace means success. It must not be empty, since front() needs a
// character.
TEST(SettingsUpdate, PatchTableOverTheDefaults) {
  for (const auto& row : read_table("settings_patches.tsv")) {
    SCOPED_TRACE("settings_patches.tsv line " + std::to_string(row.line));
    TestDatabase db;
    events::EventBus bus;
    int published = 0;
    (void)bus.subscribe([&](const events::EventEnvelope&) { return ++published, true; });
    auto patch = SettingsPatch::from_json(nlohmann::json::parse(row.cells.at(0)));
    ASSERT_TRUE(patch) << patch.error().full_text();
    auto updated = update_settings(db.conn(), bus, *patch);
    const std::string& expected = row.cells.at(1);
    if (expected.front() == '{') {
      ASSERT_TRUE(updated) << updated.error().full_text();
      EXPECT_EQ(updated->serialize().dump(), expected);
      // A second load shows that the returned settings were also written to the database.
      EXPECT_EQ(Settings::load(db.conn())->serialize().dump(), expected);
      EXPECT_EQ(published, 1);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().code(), expected);
      EXPECT_TRUE(stored_rows(db.conn()).empty());
      EXPECT_EQ(event_count(db.conn()), 0);
      EXPECT_EQ(published, 0);
    }
    // Checked on both paths, because an update has to close its transaction whether it succeeds or
    // fails.
    EXPECT_FALSE(db.conn().in_transaction());
  }
}

TEST(SettingsUpdate, EmptyPatchError) {
  const auto error = empty_settings_patch_error();
  EXPECT_EQ(error.category(), ErrorKind::Validation);
  EXPECT_EQ(error.message(), "No settings were provided to update.");
  EXPECT_FALSE(error.is_retryable());
}

TEST(SettingsUpdate, TwoChangesShareOneTimeAndOneEventListsTheirKeysInOrder) {
  TestDatabase db;
  events::EventBus bus;
  std::vector<events::EventEnvelope> seen;
  (void)bus.subscribe([&](const events::EventEnvelope& e) { return seen.push_back(e), true; });
  // nlohmann::json sorts object keys, so the patch holds sidebarCollapsed before theme. The event
  // checked below lists theme first, so its order doesn't follow the patch.
  auto patch = SettingsPatch::from_json(nlohmann::json::parse(R"({"sidebarCollapsed":true,"theme":"dark"})"));
  ASSERT_TRUE(patch);
  auto updated = update_settings(db.conn(), bus, *patch);
  ASSERT_TRUE(updated) << updated.error().full_text();
  EXPECT_EQ(updated->serialize().dump(),
            R"({"theme":"dark","motion":"system","density":"comfortable","sidebarCollapsed":true})");

  const auto rows = stored_rows(db.conn());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "appearance.theme");
  EXPECT_EQ(rows[0].value, R"("dark")");
  EXPECT_EQ(rows[1].key, "layout.sidebarCollapsed");
  EXPECT_EQ(rows[1].value, "true");
  EXPECT_EQ(rows[0].updated_at, rows[1].updated_at);

  ASSERT_EQ(seen.size(), 1u);
  const auto page = events::EventStore::recent(db.conn(), 10, std::nullopt).value();
  ASSERT_EQ(page.size(), 1u);
  // The delivered envelope must equal the one read back from the store.
  EXPECT_EQ(page[0], seen[0]);
  const auto json = seen[0].to_json();
  EXPECT_EQ(json["type"], "settings.changed");
  EXPECT_EQ(json["payload"].dump(), R"({"keys":["appearance.theme","layout.sidebarCollapsed"]})");
  EXPECT_EQ(json["source"], "core");
  for (const auto& [name, id] : json["correlation"].items()) EXPECT_TRUE(id.is_null()) << name;
}

// The patch repeats one stored value and one default that has no row. Neither is a change, so no
// motion row appears and the theme row keeps its old time.
TEST(SettingsUpdate, RepeatingTheCurrentValuesWritesNothingAndRecordsNoEvent) {
  TestDatabase db;
  events::EventBus bus;
  store(db.conn(), "appearance.theme", R"("dark")");
  int published = 0;
  (void)bus.subscribe([&](const events::EventEnvelope&) { return ++published, true; });
  auto patch = SettingsPatch::from_json(nlohmann::json::parse(R"({"theme":"dark","motion":"system"})"));
  auto updated = update_settings(db.conn(), bus, *patch);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->theme, Theme::Dark);
  const auto rows = stored_rows(db.conn());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updated_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(event_count(db.conn()), 0);
  EXPECT_EQ(published, 0);
}

// The stored "Dark" has the wrong case and loads as System. The patch is compared with that loaded
// value, not with the stored text, so nothing is written and the invalid text stays.
TEST(SettingsUpdate, SettingAnInvalidStoredThemeToItsDefaultIsNoChange) {
  TestDatabase db;
  events::EventBus bus;
  store(db.conn(), "appearance.theme", R"("Dark")");
  auto patch = SettingsPatch::from_json(nlohmann::json::parse(R"({"theme":"system"})"));
  auto updated = update_settings(db.conn(), bus, *patch);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->theme, Theme::System);
  EXPECT_EQ(stored_rows(db.conn()).at(0).value, R"("Dark")");
  EXPECT_EQ(event_count(db.conn()), 0);
}

TEST(SettingsUpdate, AFailedAppendLeavesNoChangeAndPublishesNothing) {
  TestDatabase db;
  events::EventBus bus;
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the
  // settings rows vanish only if the update rolls back itself.
  ASSERT_TRUE(db.conn().execute_batch(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  int published = 0;
  (void)bus.subscribe([&](const events::EventEnvelope&) { return ++published, true; });
  auto patch = SettingsPatch::from_json(nlohmann::json::parse(R"({"theme":"dark","density":"compact"})"));
  auto updated = update_settings(db.conn(), bus, *patch);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code(), "database_error");
  EXPECT_TRUE(stored_rows(db.conn()).empty());
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(db.conn().in_transaction());
}

}  // namespace
