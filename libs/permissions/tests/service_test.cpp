#include "zephalt/permissions/service.hpp"

#include <gtest/gtest.h>

#include "support/core_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/platform/clock.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/core/workspaces.hpp"
#include "zephalt/permissions/testing/fakes.hpp"

namespace zephalt::permissions {
namespace {

TEST(PermissionService, WorkspaceLookupGivesOnlyAValidatedStoredRoot) {
  zephalt::testing::TempDir dir;
  auto core = zephalt::testing::start_test_core(dir / "data").value();
  std::filesystem::create_directories(dir / "ws");
  std::filesystem::create_directories(dir / "gone");
  const auto ws = core::open_workspace(*core, dir / "ws").value();
  const auto gone = core::open_workspace(*core, dir / "gone").value();
  std::filesystem::remove(dir / "gone");

  CoreWorkspaceLookup lookup(core);
  EXPECT_EQ(lookup.workspace(ws.id), std::filesystem::canonical(dir / "ws").string());
  EXPECT_EQ(lookup.workspace(gone.id), std::nullopt) << "a deleted folder gives no root";
  std::string upper = ws.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(lookup.workspace(upper), std::nullopt) << "ids compare byte for byte";
  EXPECT_EQ(lookup.workspace(core::new_id()), std::nullopt);
}

core::platform::SystemTime before_1970() { return {-5, 0}; }

TEST(PermissionService, ClockNeverGoesBelowTheEpoch) {
  core::platform::set_clock_for_testing(before_1970);
  EXPECT_EQ(SystemClock().now_ms(), 0);
  core::platform::set_clock_for_testing(nullptr);
  EXPECT_GT(SystemClock().now_ms(), 1'600'000'000'000);
}

TEST(PermissionService, ThreadAccessAnswersUnavailableUntilTheRuntimeIsSet) {
  ThreadAccessHandle handle;
  const std::string id = core::new_id();
  auto before = handle.thread(id);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code(), "threads_unavailable");
  EXPECT_FALSE(handle.profile_id(id)) << "a failure is never read as no profile";

  auto runtime = std::make_shared<testing::FakeThreadAccess>();
  runtime->put(ThreadView{id, "t", "claude-code", "Claude Code", "w", "ws", PermissionMode::Auto, nullptr},
               "builtin.local_builder");
  ASSERT_TRUE(handle.set(runtime));
  EXPECT_FALSE(handle.set(std::make_shared<testing::FakeThreadAccess>())) << "set once";
  EXPECT_EQ(handle.thread(id).value()->permission_mode, PermissionMode::Auto);
  EXPECT_EQ(handle.profile_id(id).value(), "builtin.local_builder");
  zephalt::testing::TestDatabase db;
  ASSERT_TRUE(handle.set_mode(db.conn(), id, PermissionMode::Plan, "ignored"));
  EXPECT_EQ(handle.thread(id).value()->permission_mode, PermissionMode::Plan);
  EXPECT_EQ(handle.profile_id(id).value(), std::nullopt);

  runtime.reset();
  auto after = handle.thread(id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), "threads_unavailable") << "the runtime is gone";
}

}  // namespace
}  // namespace zephalt::permissions
