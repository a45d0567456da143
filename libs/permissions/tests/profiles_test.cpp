/*
 * Checks the permission profiles from their defaults to their listing. The first test compares
 * default_effect with default_effects.tsv and then the built-in mode profiles with the columns
 * collected on the way. The second looks up built-in profiles by id. The last stores rows in a
 * test database and checks the order, the exact JSON and the warning that list_profiles_json
 * produces.
 */
#include "zephalt/permissions/profiles.hpp"

#include <gtest/gtest.h>

#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::permissions {
namespace {

using zephalt::testing::read_table;

// The mode table as written in default_effects.tsv, and every built-in mode profile equal to its
// column (custom is not a profile of its own; it equals approve).
TEST(Profiles, DefaultEffectMatrixAndModeProfiles) {
  const auto rows = read_table("default_effects.tsv");
  ASSERT_EQ(rows.size(), 19u);
  const auto modes = enum_values<PermissionMode>();
  // Filled as columns[mode][scope] while the rows are read, then used below as the expected
  // effects of the profiles.
  std::array<std::vector<RuleEffect>, 5> columns;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE("default_effects.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 6u);
    const auto scope = enum_from_name<Scope>(row.cells[0]);
    ASSERT_TRUE(scope);
    // The loops below turn a plain index into a Scope, which is right only while row r describes
    // the scope whose enum value is r.
    EXPECT_EQ(static_cast<std::size_t>(*scope), r) << "rows follow the scope order";
    for (std::size_t m = 0; m < modes.size(); ++m) {
      // Cell 0 holds the scope name, so the effect for mode m is in cell m + 1.
      EXPECT_EQ(enum_name(default_effect(modes[m], *scope)), row.cells[m + 1]) << enum_name(modes[m]);
      columns[m].push_back(*enum_from_name<RuleEffect>(row.cells[m + 1]));
    }
  }
  const auto builtins = builtin_profiles();
  ASSERT_EQ(builtins.size(), 6u);
  // The first four built-in profiles stand in the order of the modes, so one index serves both
  // lists. Each has one rule per scope, in scope order and without a matcher.
  for (std::size_t m = 0; m < 4; ++m) {
    const PermissionProfile& profile = builtins[m];
    EXPECT_EQ(profile.base_mode, modes[m]);
    EXPECT_EQ(profile.name, display_name(modes[m]));
    EXPECT_TRUE(profile.builtin);
    ASSERT_EQ(profile.rules.size(), 19u);
    for (std::size_t s = 0; s < 19; ++s) {
      EXPECT_EQ(profile.rules[s].scope, static_cast<Scope>(s));
      EXPECT_EQ(profile.rules[s].effect, columns[m][s]) << profile.id << " " << s;
      EXPECT_FALSE(profile.rules[s].matcher);
    }
  }
  EXPECT_EQ(columns[1], columns[4]) << "custom falls back to the approve column";
}

// Ids are compared with case, so "BUILTIN.PLAN" finds nothing, and an unknown id gives an empty
// result rather than a fallback profile.
TEST(Profiles, BuiltinLookupIsExact) {
  const auto auto_profile = builtin_profile("builtin.auto");
  ASSERT_TRUE(auto_profile);
  EXPECT_EQ(auto_profile->name, "Auto");
  EXPECT_FALSE(builtin_profile("builtin.other"));
  EXPECT_FALSE(builtin_profile("BUILTIN.PLAN"));
  const auto reviewer = builtin_profile("builtin.code_reviewer");
  ASSERT_TRUE(reviewer);
  EXPECT_EQ(reviewer->base_mode, PermissionMode::Custom);
  // Using the scope's value as an index relies on the profile listing its rules in scope order; a
  // rule inserted in between would make this read another scope.
  EXPECT_EQ(reviewer->rules[static_cast<std::size_t>(Scope::GitPush)].effect, RuleEffect::Never);
  EXPECT_EQ(builtin_profile("builtin.local_builder")->rules[static_cast<std::size_t>(Scope::MessagingSend)].effect,
            RuleEffect::Never);
}

TEST(Profiles, StoredProfilesAreListedByNameAfterTheBuiltinOnesAndBadRowsSkipped) {
  // Declared before core, so the folder object is destroyed after it.
  zephalt::testing::TempDir dir;
  zephalt::testing::LogRecorder logs;
  auto core = zephalt::testing::start_test_core(dir.path()).value();
  {
    // This block gives the database back at its closing brace, so the listing below does not run
    // while the test still holds it.
    auto db = core->lock_db();
    const char* insert =
        "INSERT INTO permission_profiles (id, name, base_mode, rules, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 't', 't')";
    // The rows go in as gamma, Alpha, beta, so a listing in insertion order would fail the checks
    // below.
    ASSERT_TRUE(db->execute(insert, {"p-gamma", "gamma", "custom", "[]"}));
    ASSERT_TRUE(db->execute(
        insert, {"p-alpha", "Alpha", "custom", R"([{"scope":"git.push","effect":"never","matcher":"origin"}])"}));
    ASSERT_TRUE(db->execute(insert, {"p-beta", "beta", "approve", "[]"}));
    // Valid JSON, but an object where a list of rules is expected, which makes this the one row
    // that cannot be read.
    ASSERT_TRUE(db->execute(insert, {"p-object", "delta", "custom", R"({"scope":"git.push"})"}));
  }
  auto list = list_profiles_json(*core);
  ASSERT_TRUE(list) << list.error().full_text();
  // Six built-in profiles and three readable stored ones; the stored ones therefore start at index
  // 6.
  ASSERT_EQ(list->size(), 9u);
  // Comparing the whole text also fixes the order of the keys and requires an absent matcher to be
  // written as null.
  EXPECT_EQ(
      (*list)[0].dump(),
      R"({"id":"builtin.plan","name":"Plan","mode":"plan","rules":[{"scope":"filesystem.read","effect":"allow","matcher":null},)"
      R"({"scope":"filesystem.write","effect":"deny","matcher":null},)"
      R"({"scope":"filesystem.outside_workspace","effect":"ask","matcher":null},)"
      R"({"scope":"terminal.read_only","effect":"allow","matcher":null},)"
      R"({"scope":"terminal.execute","effect":"deny","matcher":null},)"
      R"({"scope":"package.install","effect":"deny","matcher":null},)"
      R"({"scope":"git.read","effect":"allow","matcher":null},)"
      R"({"scope":"git.commit","effect":"deny","matcher":null},)"
      R"({"scope":"git.push","effect":"deny","matcher":null},)"
      R"({"scope":"network.docs","effect":"ask","matcher":null},)"
      R"({"scope":"network.other","effect":"ask","matcher":null},)"
      R"({"scope":"browser.navigate","effect":"ask","matcher":null},)"
      R"({"scope":"browser.interact","effect":"deny","matcher":null},)"
      R"({"scope":"credentials.access","effect":"ask","matcher":null},)"
      R"({"scope":"messaging.send","effect":"deny","matcher":null},)"
      R"({"scope":"deploy.production","effect":"deny","matcher":null},)"
      R"({"scope":"cloud.modify","effect":"deny","matcher":null},)"
      R"({"scope":"billing.spend","effect":"deny","matcher":null},)"
      R"({"scope":"destructive","effect":"deny","matcher":null}],"builtin":true})");
  EXPECT_EQ(
      (*list)[6].dump(),
      R"({"id":"p-alpha","name":"Alpha","mode":"custom","rules":[{"scope":"git.push","effect":"never","matcher":"origin"}],"builtin":false})");
  EXPECT_EQ((*list)[7]["name"], "beta");
  EXPECT_EQ((*list)[8]["name"], "gamma");
  // Exactly one warning means that the bad row is reported and the three good rows, two of them
  // with empty rule lists, are not.
  const auto invalid = logs.with_event("permissions.profile_invalid", "WARN");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["fields"]["profile_id"], "p-object");
  EXPECT_EQ(invalid[0]["target"], "zephalt_permissions::store");
}

}  // namespace
}  // namespace zephalt::permissions
