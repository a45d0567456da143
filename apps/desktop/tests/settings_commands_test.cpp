#include "zephalt/desktop/settings_commands.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

TEST(SettingsCommands, GetAnswersTheDefaultsAndUpdateTheChangedSettings) {
  DesktopHarness h;
  auto got = settings_get(h.state, h.call());
  ASSERT_TRUE(got) << describe(got);
  EXPECT_EQ(got->dump(), R"({"theme":"system","motion":"system","density":"comfortable","sidebarCollapsed":false})");
  auto updated = settings_update(h.state, h.call({{"patch", {{"theme", "dark"}, {"sidebarCollapsed", true}}}}));
  ASSERT_TRUE(updated) << describe(updated);
  EXPECT_EQ(updated->dump(), R"({"theme":"dark","motion":"system","density":"comfortable","sidebarCollapsed":true})");
  EXPECT_EQ(*settings_get(h.state, h.call()), *updated);
}

TEST(SettingsCommands, ARefusedPatchNeverReachesTheCommand) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  for (const char* patch : {R"({"theme":"dark","fontSize":12})", R"({"theme":"Dark"})", R"(7)"}) {
    auto r = settings_update(h.state, h.call({{"patch", nlohmann::json::parse(patch)}}));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_invalid_args());
    EXPECT_TRUE(r.error().text().starts_with("invalid args `patch` for command `settings_update`: "))
        << r.error().text();
  }
  auto missing = settings_update(h.state, h.call());
  ASSERT_TRUE(missing.error().is_invalid_args());
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM settings"), 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST(SettingsCommands, AnEmptyPatchIsAnsweredAndLoggedOnce) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  auto r = settings_update(h.state, h.call({{"patch", {{"theme", nullptr}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_json().dump(),
      R"({"category":"validation","code":"empty_settings_patch","message":"No settings were provided to update.","retryable":false})");
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["command"], "settings_update");
}

}  // namespace
