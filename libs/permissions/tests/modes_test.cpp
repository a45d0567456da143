/*
 * Drives changes of a thread's permission mode and of the default mode for new threads through the
 * service, then checks what each left behind. Besides the returned value, the tests read the
 * stored rows, the audit entries and the emitted events, since a refused or empty change must show
 * in some of these and not in others. Each test builds its own engine, and the table test builds
 * one per row. Within a test the calls build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include "support/engine_bed.hpp"
#include "support/table.hpp"

namespace zephalt::permissions {
namespace {

using nlohmann::json;
using test_engine::Engine;
using zephalt::testing::read_table;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one is found at each
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The profile is written straight to the table with an empty rule list, and its new id is returned
// so that a table row can refer to it.
std::string add_stored_profile(Engine& e) {
  const std::string id = core::new_id();
  auto db = e.core->lock_db();
  EXPECT_TRUE(
      db->execute("INSERT INTO permission_profiles (id, name, base_mode, rules, created_at, updated_at) "
                  "VALUES (?1, 'Mine', 'custom', '[]', 't', 't')",
                  {id}));
  return id;
}

TEST(ModeChange, ThreadModeChangesByCase) {
  for (const auto& row : read_table("mode_changes.jsonl")) {
    // A new engine per row keeps audit entries, events and modes of one case out of the next.
    Engine e;
    const std::string stored_profile = add_stored_profile(e);
    std::string line = row.cells[0];
    // Ids differ on each run, so the table uses placeholders. They are replaced in the raw line
    // before parsing, which covers the expected values as well as the inputs. MISSING becomes a
    // fresh id that is never stored.
    replace_all(line, "STORED", stored_profile);
    replace_all(line, "MISSING", core::new_id());
    const json c = json::parse(line);
    SCOPED_TRACE("mode_changes.jsonl line " + std::to_string(row.line) + ": " + c["case"].get<std::string>());
    // A request is opened before the mode changes, so the end of the loop can check what the
    // change did to its status.
    const std::string request = e.open().id;
    {
      // The starting mode is written directly to the row, not through the service, so that setup
      // is not itself a mode change. The handle lives only in this block and is gone before the
      // service is called.
      auto db = e.core->lock_db();
      ASSERT_TRUE(
          db->execute("UPDATE threads SET permission_mode = ?2, permission_profile_id = ?3 WHERE id = ?1",
                      {e.thread_id, c["from"].get<std::string>(),
                       c.contains("from_profile") ? std::optional<std::string>(c["from_profile"]) : std::nullopt}));
    }
    // Both counts are taken after the setup, so the comparisons below see only what the mode
    // change itself added.
    const auto audit_before = e.audit().size();
    const auto events_before = e.event_types().size();

    const auto mode = *enum_from_name<PermissionMode>(c["mode"].get<std::string>());
    std::optional<std::string> profile;
    if (c.contains("profile")) profile = c["profile"].get<std::string>();
    // A row without "confirm" counts as unconfirmed, and one without "profile" passes no profile.
    auto view = e.service->set_thread_mode(e.thread_id, mode, c.value("confirm", false), profile);
    if (c.contains("error")) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().code(), c["error"][0]);
      EXPECT_EQ(view.error().message(), c["error"][1]);
    } else {
      ASSERT_TRUE(view) << view.error().full_text();
      EXPECT_EQ(view->permission_mode, mode);
      EXPECT_EQ(view->shown["permissionMode"], c["mode"]);
    }
    const auto audit = e.audit();
    // Only the entries past the earlier count are compared, and their order must match too. This
    // runs for refused changes as well, so such a row also states what it expects to be audited.
    EXPECT_EQ(std::vector<std::string>(audit.begin() + static_cast<std::ptrdiff_t>(audit_before), audit.end()),
              c["audit"].get<std::vector<std::string>>());
    const auto events = e.event_types();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end()),
              c["events"].get<std::vector<std::string>>());
    // Mode and profile id are joined without a separator, and a missing profile adds nothing:
    // "custom" with "builtin.local_builder" reads "custombuiltin.local_builder". For a refused
    // change this shows what the thread still holds.
    EXPECT_EQ(e.text("SELECT permission_mode || coalesce(permission_profile_id, '') FROM threads WHERE id = ?1",
                     {e.thread_id}),
              c["stored"]);
    EXPECT_EQ(e.text("SELECT status FROM approvals WHERE id = ?1", {request}), c["pending"]);
  }
}

TEST(ModeChange, RecordsWhoChangedWhatAndRefusesMissingThreads) {
  Engine e;
  ASSERT_TRUE(e.service->set_thread_mode(e.thread_id, PermissionMode::Plan, false, std::nullopt));
  EXPECT_EQ(e.text("SELECT actor || ' ' || thread_id || ' ' || workspace_id FROM permission_audit"),
            "user " + e.thread_id + " " + e.workspace_id);
  const auto events = e.events();
  ASSERT_EQ(events.size(), 1u);
  // The payload is compared as text, so key order counts: the expected text has its keys in
  // alphabetical order, the order in which nlohmann's default json object keeps them.
  EXPECT_EQ(events[0].payload.dump(), R"({"from":"approve","threadId":")" + e.thread_id + R"(","to":"plan"})");
  EXPECT_EQ(events[0].workspace_id, e.workspace_id);

  const auto bad = e.service->set_thread_mode("not an id", PermissionMode::Plan, false, std::nullopt);
  EXPECT_EQ(bad.error().code(), "invalid_id");
  EXPECT_EQ(bad.error().message(), "The thread id is invalid.");
  // The id is well formed but belongs to no thread, which gives a different error from the
  // malformed id above.
  const auto missing = e.service->set_thread_mode(core::new_id(), PermissionMode::Auto, false, std::nullopt);
  EXPECT_EQ(missing.error().code(), "thread_not_found");
  EXPECT_EQ(missing.error().message(), "That thread doesn't exist.");

  // A refused bypass names the thread only when its id is an identifier.
  EXPECT_FALSE(e.service->set_thread_mode("not an id", PermissionMode::Bypass, false, std::nullopt));
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_audit WHERE kind = 'permission.bypass_refused'"), 0);
  // Asked directly, the bypass check does record the refusal, but with a null thread id. The call
  // through set_thread_mode just above left no such entry.
  EXPECT_FALSE(e.service->confirm_bypass(PermissionMode::Bypass, false, std::string_view("not an id")));
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_audit WHERE kind = 'permission.bypass_refused' AND "
                    "thread_id IS NULL"),
            1);

  // The thread exists, so the error comes from the failing thread source and not from a missing
  // row. The flag stays on, so this has to be the last step.
  e.threads->failing = true;
  EXPECT_EQ(e.service->set_thread_mode(e.thread_id, PermissionMode::Auto, false, std::nullopt).error().code(),
            "threads_unavailable");
}

// Each call starts from the mode the one before it left, and the audit and event lists at the end
// cover the whole sequence.
TEST(DefaultMode, SettingsStartAtApproveAndChangeWithAuditAndEvent) {
  Engine e;
  EXPECT_EQ(to_json(e.service->settings().value()), R"({"defaultMode":"approve","defaultProfileId":null})");

  auto same = e.service->set_default_mode(PermissionMode::Approve, std::nullopt, false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(e.audit().empty()) << "no change writes nothing";
  // Reading the settings and setting the same mode again create no row, so the "approve" seen
  // above is a default that needs nothing stored.
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_settings"), 0);

  auto refused = e.service->set_default_mode(PermissionMode::Bypass, std::nullopt, false);
  EXPECT_EQ(refused.error().code(), "bypass_confirmation_required");
  auto bypass = e.service->set_default_mode(PermissionMode::Bypass, std::nullopt, true);
  ASSERT_TRUE(bypass);
  EXPECT_EQ(to_json(*bypass), R"({"defaultMode":"bypass","defaultProfileId":null})");
  auto custom = e.service->set_default_mode(PermissionMode::Custom, "builtin.code_reviewer", false);
  ASSERT_TRUE(custom);
  // The mode stays custom and only the profile changes. That is enough for an audit entry but not
  // for an event.
  auto profile_only = e.service->set_default_mode(PermissionMode::Custom, "builtin.local_builder", false);
  ASSERT_TRUE(profile_only);
  EXPECT_EQ(to_json(e.service->settings().value()),
            R"({"defaultMode":"custom","defaultProfileId":"builtin.local_builder"})");

  // Four attempted changes give five entries: the refusal writes one, the confirmed bypass two,
  // and each custom call one. The repeated "approve" is absent.
  EXPECT_EQ(e.audit(),
            (std::vector<std::string>{
                "permission.bypass_refused {\"reason\":\"missing confirmation\"}",
                "permission.default_mode_changed {\"from\":\"approve\",\"profileId\":null,\"to\":\"bypass\"}",
                "permission.bypass_enabled {\"confirmed\":true,\"scope\":\"default_for_new_threads\"}",
                "permission.default_mode_changed {\"from\":\"bypass\",\"profileId\":\"builtin.code_reviewer\","
                "\"to\":\"custom\"}",
                "permission.default_mode_changed {\"from\":\"custom\",\"profileId\":\"builtin.local_builder\","
                "\"to\":\"custom\"}"}));
  const auto events = e.events();
  // The events are approve to bypass and bypass to custom; the refusal sent none either.
  ASSERT_EQ(events.size(), 2u) << "a profile-only change has no event";
  EXPECT_EQ(events[0].payload.dump(), R"({"from":"approve","threadId":null,"to":"bypass"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"from":"bypass","threadId":null,"to":"custom"})");
  // A default mode belongs to no thread or workspace, so the event has a null threadId and no
  // workspace id.
  EXPECT_EQ(events[0].workspace_id, std::nullopt);
}

}  // namespace
}  // namespace zephalt::permissions
