#include "zephalt/desktop/permission_commands.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/testing/fakes.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::DesktopHarness;
using zephalt::testing::describe;
namespace perm = zephalt::permissions;

void start_engine(DesktopHarness& h) {
  h.state.permissions = std::make_shared<perm::PermissionService>(
      h.state.runtime, std::make_shared<perm::testing::FixedWorkspaces>(),
      std::make_shared<perm::testing::FakeThreadAccess>(), std::make_shared<perm::testing::FixedClock>(0));
}

TEST(PermissionCommands, ProfilesListAnswersBuiltinsThenStoredProfiles) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  auto absent = permission_profiles_list(h.state, h.call());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_json().dump(),
            R"({"category":"internal","code":"permissions_unavailable","message":"Zephalt's permission engine isn't available.","retryable":false})");
  EXPECT_TRUE(logs.records().empty()) << "an absent engine is answered without a log line";

  start_engine(h);
  {
    auto db = h.core().lock_db();
    ASSERT_TRUE(db->execute("INSERT INTO permission_profiles (id, name, base_mode, rules, created_at, updated_at) "
                            "VALUES ('p1', 'Mine', 'custom', '[]', 't', 't')"));
  }
  auto list = permission_profiles_list(h.state, h.call());
  ASSERT_TRUE(list) << describe(list);
  ASSERT_EQ(list->size(), 7u);
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin.plan", "builtin.approve", "builtin.auto", "builtin.bypass",
                                           "builtin.code_reviewer", "builtin.local_builder", "p1"}));
  EXPECT_EQ((*list)[4]["name"], "Code Reviewer");
  EXPECT_EQ((*list)[4]["rules"][8].dump(), R"({"scope":"git.push","effect":"never","matcher":null})");
  EXPECT_EQ((*list)[6].dump(), R"({"id":"p1","name":"Mine","mode":"custom","rules":[],"builtin":false})");
}

TEST(PermissionCommands, ProfilesListReportsAnUnreadableTable) {
  DesktopHarness h;
  start_engine(h);
  {
    auto db = h.core().lock_db();
    ASSERT_TRUE(db->execute_batch("DROP TABLE permission_profiles"));
  }
  zephalt::testing::LogRecorder logs;
  auto list = permission_profiles_list(h.state, h.call());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().ipc().code, "database_error");
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["command"], "permission_profiles_list");
}

}  // namespace
