/*
 * Calls the permission commands against a DesktopHarness, whose state holds the permission engine
 * or none, and whose database the tests fill or break directly. Arguments are checked first, then
 * the presence of the engine, and only then does the engine answer from the database. Refused
 * arguments and an absent engine leave no log record, while failures from a running engine log
 * ipc.command_failed with the command's name. Rows and triggers that are meant to affect the
 * engine's start must be in place before it is started.
 */
#include "zephalt/desktop/permission_commands.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/desktop/setup.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/testing/fakes.hpp"
#include "zephalt/permissions/thread_access.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;
namespace perm = zephalt::permissions;

// The engine as the host's set-up starts it.
void start_engine_as_the_host_does(DesktopHarness& h) {
  // The new ThreadAccessHandle has no thread runtime behind it, which is why a mode change is
  // refused later. A failed start gives null, and the state then counts as having no engine.
  h.state.permissions =
      start_permission_engine(h.state.runtime, std::make_shared<perm::ThreadAccessHandle>(), SetupOptions::standard());
}

// Builds the service directly on the harness's runtime, with fakes for workspaces and threads and
// a clock fixed at 0, for tests that need an engine but not the host's way of starting it.
void start_engine(DesktopHarness& h) {
  h.state.permissions = std::make_shared<perm::PermissionService>(
      h.state.runtime, std::make_shared<perm::testing::FixedWorkspaces>(),
      std::make_shared<perm::testing::FakeThreadAccess>(), std::make_shared<perm::testing::FixedClock>(0));
}

TEST(PermissionCommands, ProfilesListAnswersBuiltinsThenStoredProfiles) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  // Asked before any engine exists, so the first answer is the error for an absent one.
  auto absent = permission_profiles_list(h.state, h.call());
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error().to_json().dump(),
      R"({"category":"internal","code":"permissions_unavailable","message":"Zephalt's permission engine isn't available.","retryable":false})");
  EXPECT_TRUE(logs.records().empty()) << "an absent engine is answered without a log line";

  start_engine(h);
  {
    // The block gives the database lock back before the command, which reads the same table, is
    // called.
    auto db = h.core().lock_db();
    // The row goes in after the engine exists, so the list has to read the table when asked.
    ASSERT_TRUE(
        db->execute("INSERT INTO permission_profiles (id, name, base_mode, rules, created_at, updated_at) "
                    "VALUES ('p1', 'Mine', 'custom', '[]', 't', 't')"));
  }
  auto list = permission_profiles_list(h.state, h.call());
  ASSERT_TRUE(list) << describe(list);
  // Six built-in profiles and the one stored above; the built-ins come first, in a fixed order.
  ASSERT_EQ(list->size(), 7u);
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin.plan", "builtin.approve", "builtin.auto", "builtin.bypass",
                                           "builtin.code_reviewer", "builtin.local_builder", "p1"}));
  EXPECT_EQ((*list)[4]["name"], "Code Reviewer");
  // A rule without a matcher writes it out as null.
  EXPECT_EQ((*list)[4]["rules"][8].dump(), R"({"scope":"git.push","effect":"never","matcher":null})");
  // The base_mode column comes out as "mode" and the rules text as an array, while the two time
  // columns are left out.
  EXPECT_EQ((*list)[6].dump(), R"({"id":"p1","name":"Mine","mode":"custom","rules":[],"builtin":false})");
}

TEST(PermissionCommands, ProfilesListReportsAnUnreadableTable) {
  DesktopHarness h;
  start_engine(h);
  {
    auto db = h.core().lock_db();
    // Dropped after the engine is built, so it is the listing that fails, not the start.
    ASSERT_TRUE(db->execute_batch("DROP TABLE permission_profiles"));
  }
  // Made after the set-up, so that only what the command logs is counted.
  zephalt::testing::LogRecorder logs;
  auto list = permission_profiles_list(h.state, h.call());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().ipc().code, "database_error");
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["command"], "permission_profiles_list");
}

}  // namespace

namespace {

using nlohmann::json;

void insert_pending(DesktopHarness& h, const std::string& id) {
  auto db = h.core().lock_db();
  // A new thread for each row, so pending requests from several calls don't share one.
  const std::string thread = zephalt::core::new_id();
  const std::string request =
      R"({"id":"a","threadId":")" + thread +
      R"(","workspaceId":"w","providerId":"claude-code","action":{"kind":"file_write","path":"a"},"summary":"s","requestedAt":"t"})";
  // Numbered parameters are used twice: ?1 fills id and action_id, ?2 fills origin_id and
  // thread_id. The request JSON keeps an id of its own, "a", so a test finds the row by the id
  // column.
  ASSERT_TRUE(db->execute(
      "INSERT INTO approvals (id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, request, "
      "decision, allowed_decisions, fingerprint, grant_coverage, permission_mode, status, created_at) "
      "VALUES (?1, 'thread', ?2, ?2, 'w', 'claude-code', ?1, ?3, "
      "'{\"effect\":\"ask\",\"scopes\":[\"filesystem.write\"],\"reason\":\"r\",\"approvable\":true}', "
      "'[\"deny\",\"approve_once\"]', 'fp', 'c', 'approve', 'pending', 't')",
      {id, thread, request}));
}

using Command = CommandResult (*)(AppState&, const CommandCall&);

// No engine runs, so every call fails, and the kind of failure tells how far it got: an
// invalid-arguments text means that the arguments were refused, permissions_unavailable that they
// passed.
TEST(PermissionCommands, ArgumentsAreCheckedBeforeTheEngineIsAsked) {
  struct Case {
    Command command;
    const char* args;
    const char* refusal;  // the start of the invalid-arguments text, or "" when the arguments are fine
  };
  // A choice may be a plain string or an object with one null member, such as {"pending":null}; a
  // value other than null, or other letter case, is refused. An optional argument may be left out
  // or null, but one of the wrong type is still an error.
  const std::vector<Case> cases{
      {approval_list, R"({})", ""},
      {approval_list, R"({"status":null})", ""},
      {approval_list, R"({"status":{"pending":null}})", ""},
      {approval_list, R"({"status":"PENDING"})", "invalid args `status` for command `approval_list`: "},
      {approval_list, R"({"status":{"pending":1}})", "invalid args `status` for command `approval_list`: "},
      {approval_decide, R"({"requestId":"r"})", "invalid args `decision` for command `approval_decide`: missing"},
      {approval_decide, R"({"requestId":"r","decision":null})",
       "invalid args `decision` for command `approval_decide`: "},
      {approval_decide, R"({"requestId":"r","decision":{"deny":null}})", ""},
      {approval_decide, R"({"decision":"deny"})", "invalid args `requestId` for command `approval_decide`: missing"},
      {permission_settings_update, R"({"defaultMode":"auto","confirmBypass":null})", ""},
      {permission_settings_update, R"({"defaultMode":"auto","confirmBypass":"yes"})",
       "invalid args `confirmBypass` for command `permission_settings_update`: "},
      {permission_settings_update, R"({"profileId":"x"})", "invalid args `defaultMode` for command "},
      {thread_set_permission_mode, R"({"threadId":"t","mode":"plan"})", ""},
      {thread_set_permission_mode, R"({"threadId":"t","mode":"Plan"})", "invalid args `mode` for command "},
      {thread_set_permission_mode, R"({"threadId":"t","mode":"plan","profileId":3})",
       "invalid args `profileId` for command `thread_set_permission_mode`: "},
  };
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = c.command(h.state, h.call(json::parse(c.args)));
    // Must stop here on a success, since error() is read next.
    ASSERT_FALSE(result) << "no engine runs here";
    if (std::string_view(c.refusal).empty()) {
      ASSERT_FALSE(result.error().is_invalid_args()) << result.error().text();
      EXPECT_EQ(result.error().ipc().code, "permissions_unavailable");
    } else {
      ASSERT_TRUE(result.error().is_invalid_args());
      // Only the start is compared, which leaves the rest of the reason free to change.
      EXPECT_TRUE(result.error().text().starts_with(c.refusal)) << result.error().text();
    }
  }
  EXPECT_TRUE(logs.records().empty()) << "refused arguments and an absent engine log nothing";
}

TEST(PermissionCommands, AnswerThroughTheStartedEngine) {
  DesktopHarness h;
  const std::string leftover = zephalt::core::new_id();
  // Inserted before the start, because it is the start that expires pending requests. Put in
  // afterwards, the row would still be pending and the checks below would fail.
  insert_pending(h, leftover);
  start_engine_as_the_host_does(h);
  ASSERT_TRUE(h.state.permissions);

  auto listed = approval_list(h.state, h.call({{"status", "expired"}}));
  ASSERT_TRUE(listed) << describe(listed);
  ASSERT_EQ(listed->size(), 1u) << "the start expired what the previous run left pending";
  EXPECT_EQ((*listed)[0]["id"], leftover);
  EXPECT_EQ((*listed)[0]["expireReason"], "process_restarted");
  // Nothing is pending any more: the row was moved to expired, not copied.
  auto none = approval_list(h.state, h.call({{"status", "pending"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");

  auto settings = permission_settings_get(h.state, h.call());
  ASSERT_TRUE(settings) << describe(settings);
  EXPECT_EQ(settings->dump(), R"({"defaultMode":"approve","defaultProfileId":null})");
  // The mode is given in its object form and comes back as the plain string "custom"; the argument
  // profileId is answered as defaultProfileId.
  auto updated = permission_settings_update(
      h.state, h.call({{"defaultMode", {{"custom", nullptr}}}, {"profileId", "builtin.local_builder"}}));
  ASSERT_TRUE(updated) << describe(updated);
  EXPECT_EQ(updated->dump(), R"({"defaultMode":"custom","defaultProfileId":"builtin.local_builder"})");

  // Starts recording only now, so that exactly the two refusals below are counted.
  zephalt::testing::LogRecorder logs;
  // Even a denial is refused once the request has expired.
  auto decided = approval_decide(h.state, h.call({{"requestId", leftover}, {"decision", "deny"}}));
  ASSERT_FALSE(decided);
  EXPECT_EQ(
      decided.error().to_json().dump(),
      R"({"category":"permission","code":"approval_expired","message":"This request expired because its thread stopped or a newer request replaced it. It can't be approved.","retryable":false})");
  // The engine is running here, so this error comes from the empty thread access and not from an
  // absent engine.
  auto moved = thread_set_permission_mode(h.state, h.call({{"threadId", zephalt::core::new_id()}, {"mode", "auto"}}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().ipc().code, "threads_unavailable") << "no thread runtime has started";
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 2u);
  // Records stand in the order of the calls.
  EXPECT_EQ(failed[0]["fields"]["command"], "approval_decide");
  EXPECT_EQ(failed[1]["fields"]["command"], "thread_set_permission_mode");
}

TEST(PermissionCommands, AFailedStartLeavesTheEngineAbsent) {
  DesktopHarness h;
  // The trigger below fires for each updated row, so without a pending row the start would have
  // nothing to update and would succeed.
  insert_pending(h, zephalt::core::new_id());
  {
    auto db = h.core().lock_db();
    // Makes any update of approvals abort, which hits the start as it tries to expire the row.
    ASSERT_TRUE(db->execute_batch(
        "CREATE TEMP TRIGGER inject BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  }
  zephalt::testing::LogRecorder logs;
  start_engine_as_the_host_does(h);
  // The start reports its failure through the log and a null engine.
  EXPECT_FALSE(h.state.permissions);
  const auto failed = logs.with_event("permissions.start_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["target"], "zephalt_desktop_lib::permission_commands");
  // Commands after a failed start answer just as if no engine had been started.
  auto settings = permission_settings_get(h.state, h.call());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().ipc().code, "permissions_unavailable");
}

}  // namespace
