#include "zephalt/permissions/evaluation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/core_harness.hpp"
#include "support/engine_bed.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/permissions/assess.hpp"
#include "zephalt/permissions/gate.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/store.hpp"
#include "zephalt/permissions/testing/fakes.hpp"

namespace zephalt::permissions {
namespace {

using nlohmann::json;
using zephalt::testing::read_table;

constexpr std::int64_t kNow = 1'700'000'000'000;

// A started core, a workspace folder with src/main.rs, one thread of that workspace and the engine
// over them.
struct EvaluationBed {
  zephalt::testing::TempDir dir;
  std::shared_ptr<core::CoreRuntime> core = zephalt::testing::start_test_core(dir / "data").value();
  std::string root;
  std::string thread_id = core::new_id();
  std::string workspace_id = core::new_id();
  std::shared_ptr<testing::FakeThreadAccess> threads = std::make_shared<testing::FakeThreadAccess>();
  std::shared_ptr<testing::FixedWorkspaces> workspaces = std::make_shared<testing::FixedWorkspaces>();
  std::shared_ptr<testing::FixedClock> clock = std::make_shared<testing::FixedClock>(kNow);
  PermissionService service{core, workspaces, threads, clock};

  EvaluationBed() {
    root = test_engine::make_workspace(dir.path());
    workspaces->put(workspace_id, root);
    set_thread(PermissionMode::Approve, std::nullopt);
    auto db = core->lock_db();
    // The request every test grant comes from.
    EXPECT_TRUE(db->execute(
        "INSERT INTO approvals (id, origin_kind, action_id, request, decision, allowed_decisions, fingerprint, "
        "grant_coverage, permission_mode, status, created_at) VALUES ('source', 'user', 'a', '{}', "
        "'{\"effect\":\"ask\"}', '[]', 'f', 'c', 'approve', 'pending', 't')"));
  }

  void set_thread(PermissionMode mode, std::optional<std::string> profile) {
    threads->put(ThreadView{thread_id, "Thread", "claude-code", "Claude Code", workspace_id, "ws", mode, nullptr},
                 std::move(profile));
  }

  NormalizedAction action(const json& kind) const {
    return test_engine::thread_action("action-1", thread_id, workspace_id, kind, "s");
  }

  void add_grant(PermissionGrant grant) {
    auto db = core->lock_db();
    ASSERT_TRUE(insert_grant(*db, grant, "source"));
  }

  void revoke_all() {
    auto db = core->lock_db();
    ASSERT_TRUE(
        db->execute("UPDATE permission_grants SET revoked_at = 't', revoke_reason = 'test' "
                    "WHERE revoked_at IS NULL"));
  }
};

TEST(Evaluation, PrecedenceTable) {
  EvaluationBed e;
  const auto rows = read_table("evaluation.jsonl");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    json c = json::parse(row.cells[0]);
    SCOPED_TRACE("evaluation.jsonl line " + std::to_string(row.line) + ": " + c["case"].get<std::string>());
    if (c["action"].value("tool", "") == "LONGNAME") c["action"]["tool"] = std::string(700, 'n');
    const NormalizedAction action = e.action(c["action"]);
    const PermissionMode mode = *enum_from_name<PermissionMode>(c["mode"].get<std::string>());
    e.set_thread(mode, c.contains("profile") ? std::optional<std::string>(c["profile"]) : std::nullopt);
    {
      auto db = e.core->lock_db();
      ASSERT_TRUE(save_settings(
          *db, PermissionSettings{PermissionMode::Approve, c.contains("default_profile")
                                                               ? std::optional<std::string>(c["default_profile"])
                                                               : std::nullopt}));
    }
    const ActionAssessment own = assess_action(action.action, e.root);
    for (const json& g : c.value("grants", json::array())) {
      PermissionGrant grant;
      grant.id = core::new_id();
      grant.kind = *enum_from_name<GrantKind>(g["kind"].get<std::string>());
      if (grant.kind == GrantKind::Thread)
        grant.thread_id = g.value("thread", "") == "other" ? core::new_id() : e.thread_id;
      if (grant.kind != GrantKind::Rule) grant.workspace_id = e.workspace_id;
      if (g["scopes"] == "all") {
        grant.scopes = own.scopes;
      } else {
        for (const auto& s : g["scopes"]) grant.scopes.push_back(*enum_from_name<Scope>(s.get<std::string>()));
      }
      grant.fingerprint = g.contains("fingerprint_of")
                              ? assess_action(e.action(g["fingerprint_of"]).action, e.root).fingerprint
                          : g.contains("fingerprint") ? g["fingerprint"].get<std::string>()
                                                      : own.fingerprint;
      if (g.contains("matcher")) grant.matcher = g["matcher"].get<std::string>();
      if (grant.kind != GrantKind::Rule) grant.expires_at_ms = kNow + g.value("expires_in", 60'000);
      e.add_grant(grant);
    }

    const Evaluation got = e.service.evaluate_action(action, mode);
    e.revoke_all();
    const PolicyDecision& d = got.decision;
    EXPECT_EQ(got.evaluated_mode, mode);
    if (c.contains("effect_not")) {
      EXPECT_NE(enum_name(d.effect), c["effect_not"].get<std::string>()) << d.reason;
      continue;
    }
    EXPECT_EQ(enum_name(d.effect), c["effect"].get<std::string>()) << d.reason;
    EXPECT_EQ(d.approvable, c["approvable"].get<bool>());
    EXPECT_EQ(d.scopes, own.scopes);
    if (c.contains("reason")) {
      EXPECT_EQ(d.reason, c["reason"].get<std::string>());
    }
    if (c.contains("reason_starts")) {
      EXPECT_TRUE(d.reason.starts_with(c["reason_starts"].get<std::string>())) << d.reason;
    }
    if (c.contains("reason_length")) {
      const auto chars = std::ranges::count_if(d.reason, [](char ch) { return (ch & 0xC0) != 0x80; });
      EXPECT_EQ(static_cast<std::size_t>(chars), c["reason_length"].get<std::size_t>());
    }
  }
}

// Combining and the reason alone: label lists, duplicate labels, the opaque blocks kept last.
TEST(Evaluation, ReasonBuilder) {
  ActionAssessment a;
  a.scopes = {Scope::FilesystemWrite};
  a.reasons = {"First.", "Second.", "Third."};
  const auto d = [](DecisionOrigin origin, RuleEffect level, Scope scope, std::optional<std::string> profile = {}) {
    return ScopeDecision{origin, std::move(profile), level, scope};
  };
  EXPECT_EQ(combine_decisions({}, a, PermissionMode::Approve).reason,
            "This action needs your approval in Approve mode. First. Second.");
  EXPECT_EQ(combine_decisions({d(DecisionOrigin::Mode, RuleEffect::Ask, Scope::FilesystemWrite),
                               d(DecisionOrigin::Mode, RuleEffect::Ask, Scope::FilesystemWrite)},
                              a, PermissionMode::Approve)
                .reason,
            "Changing files in the workspace needs your approval in Approve mode. First. Second.");
  EXPECT_EQ(combine_decisions({d(DecisionOrigin::Mode, RuleEffect::Ask, Scope::TerminalExecute),
                               d(DecisionOrigin::NotFullyChecked, RuleEffect::Ask, Scope::GitCommit),
                               d(DecisionOrigin::Mode, RuleEffect::Allow, Scope::FilesystemRead)},
                              ActionAssessment{}, PermissionMode::Auto)
                .reason,
            "Zephalt couldn't fully check this action, so it needs your approval even in Auto mode.");
  const auto blocked =
      combine_decisions({d(DecisionOrigin::ProfileBlocksUnchecked, RuleEffect::Deny, Scope::CloudModify, "P"),
                         d(DecisionOrigin::ProfileRule, RuleEffect::Deny, Scope::FilesystemWrite, "P")},
                        ActionAssessment{}, PermissionMode::Custom);
  EXPECT_EQ(blocked.reason, "Denied by the \u201CP\u201D profile: changing files in the workspace.");
  EXPECT_EQ(blocked.effect, Effect::Deny);
  EXPECT_FALSE(blocked.approvable);
  const auto never = combine_decisions({d(DecisionOrigin::Mode, RuleEffect::Never, Scope::BillingSpend)},
                                       ActionAssessment{}, PermissionMode::Approve);
  EXPECT_EQ(never.effect, Effect::Deny);
  EXPECT_EQ(never.reason, "Spending money is never allowed.");
}

TEST(Evaluation, UnreadableGrantsAreLeftOutWithAWarning) {
  EvaluationBed e;
  const NormalizedAction write = e.action(json{{"kind", "file_write"}, {"path", "src/a.rs"}});
  e.add_grant(PermissionGrant{core::new_id(),
                              GrantKind::Thread,
                              e.thread_id,
                              e.workspace_id,
                              {Scope::FilesystemWrite},
                              assess_action(write.action, e.root).fingerprint,
                              {},
                              kNow + 1});
  ASSERT_EQ(e.service.evaluate_action(write, PermissionMode::Approve).decision.effect, Effect::Allow);
  {
    auto db = e.core->lock_db();
    ASSERT_TRUE(db->execute_batch("ALTER TABLE permission_grants RENAME TO permission_grants_gone"));
  }
  zephalt::testing::LogRecorder logs;
  const Evaluation got = e.service.evaluate_action(write, PermissionMode::Approve);
  EXPECT_EQ(got.decision.effect, Effect::Ask);
  EXPECT_EQ(logs.count("permissions.grants_unavailable", "WARN"), 1u);
}

// One damaged grant row makes the whole load fail: the good grant beside it no longer applies.
TEST(Evaluation, OneDamagedGrantRowLeavesNoGrantsWithAWarning) {
  EvaluationBed e;
  const NormalizedAction write = e.action(json{{"kind", "file_write"}, {"path", "src/a.rs"}});
  PermissionGrant good{core::new_id(),
                       GrantKind::Thread,
                       e.thread_id,
                       e.workspace_id,
                       {Scope::FilesystemWrite},
                       assess_action(write.action, e.root).fingerprint,
                       {},
                       kNow + 1};
  e.add_grant(good);
  ASSERT_EQ(e.service.evaluate_action(write, PermissionMode::Approve).decision.effect, Effect::Allow);
  {
    // A rule grant naming a scope this build does not know.
    auto db = e.core->lock_db();
    ASSERT_TRUE(
        db->execute("INSERT INTO permission_grants (id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, "
                    "source_request_id, created_at, expires_at_ms) VALUES (?1, 'rule', NULL, NULL, "
                    "'[\"filesystem.everything\"]', 'fp', 'make', 'source', 't', NULL)",
                    {core::new_id()}));
  }
  zephalt::testing::LogRecorder logs;
  const Evaluation got = e.service.evaluate_action(write, PermissionMode::Approve);
  EXPECT_EQ(got.decision.effect, Effect::Ask);
  const auto warned = logs.with_event("permissions.grants_unavailable", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0]["fields"]["error"].get<std::string>().find("serialization_failed"), std::string::npos);
}

TEST(Evaluation, AProfileThatCantBeReadDeniesInsteadOfFallingBack) {
  EvaluationBed e;
  const NormalizedAction read = e.action(json{{"kind", "file_read"}, {"path", "src/main.rs"}});
  {
    auto db = e.core->lock_db();
    ASSERT_TRUE(save_settings(*db, PermissionSettings{PermissionMode::Custom, "builtin.local_builder"}));
  }
  e.threads->fail_with(core::ZepError(core::ErrorKind::Database, "database_busy", "busy"));
  const Evaluation got = e.service.evaluate_action(read, PermissionMode::Custom);
  EXPECT_EQ(got.decision.effect, Effect::Deny);
  EXPECT_EQ(got.decision.reason, "This thread uses a Custom profile Zephalt couldn't load, so the request is denied.");

  // With the database gone, built-in profiles still resolve; stored ones fail.
  e.threads->fail_with(std::nullopt);
  {
    auto db = e.core->lock_db();
    ASSERT_TRUE(db->execute_batch("DROP TABLE permission_profiles"));
  }
  auto builtin = e.service.find_profile("builtin.code_reviewer");
  ASSERT_TRUE(builtin && *builtin);
  EXPECT_FALSE(e.service.find_profile("0190a5c0-0000-7000-8000-000000000001"));
  e.set_thread(PermissionMode::Custom, "builtin.code_reviewer");
  EXPECT_EQ(e.service.evaluate_action(read, PermissionMode::Custom).decision.reason,
            "Allowed by the \u201CCode Reviewer\u201D profile.");
  e.set_thread(PermissionMode::Custom, "0190a5c0-0000-7000-8000-000000000001");
  EXPECT_EQ(e.service.evaluate_action(read, PermissionMode::Custom).decision.effect, Effect::Deny);
}

}  // namespace
}  // namespace zephalt::permissions

namespace zephalt::permissions {
namespace {

TEST(Gate, ActionIdentifiersTable) {
  EvaluationBed e;
  const auto rows = read_table("action_ids.tsv");
  ASSERT_FALSE(rows.empty());
  const auto cell = [&](const std::string& text) {
    if (text == "THREAD") return e.thread_id;
    if (text == "WORKSPACE") return e.workspace_id;
    if (text.starts_with("A*")) return std::string(std::stoul(text.substr(2)), 'a');
    return zephalt::testing::unescape_cell(text);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("action_ids.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 4u);
    NormalizedAction action = e.action(json{{"kind", "file_read"}, {"path", "src/main.rs"}});
    action.thread_id = cell(row.cells[0]);
    action.workspace_id = cell(row.cells[1]);
    action.id = cell(row.cells[2]);
    const auto checked = validate_action_ids(action);
    if (row.cells[3] == "-") {
      EXPECT_TRUE(checked) << checked.error().full_text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), "invalid_id");
    EXPECT_EQ(checked.error().category(), core::ErrorKind::Validation);
    EXPECT_EQ(checked.error().message(), "The " + row.cells[3] + " id is invalid.");
    EXPECT_EQ(e.service.evaluate(action, PermissionMode::Bypass), invalid_identifiers_decision());
  }
  EXPECT_EQ(
      to_json(invalid_identifiers_decision()),
      R"({"effect":"deny","scopes":[],"reason":"The action came with invalid identifiers, so Zephalt refused it.","approvable":false})");
}

// The action must belong to the thread it names; otherwise it could borrow another workspace's
// root and grants.
TEST(Gate, ActionsMustMatchTheirThread) {
  EvaluationBed e;
  NormalizedAction read = e.action(json{{"kind", "file_read"}, {"path", "src/main.rs"}});
  EXPECT_EQ(e.service.evaluate(read, PermissionMode::Approve).effect, Effect::Allow);
  NormalizedAction elsewhere = read;
  elsewhere.workspace_id = core::new_id();
  EXPECT_EQ(e.service.evaluate(elsewhere, PermissionMode::Approve), invalid_identifiers_decision());
  NormalizedAction other_provider = read;
  other_provider.provider_id = "codex";
  EXPECT_EQ(e.service.evaluate(other_provider, PermissionMode::Approve), invalid_identifiers_decision());
  NormalizedAction unknown = read;
  unknown.thread_id = core::new_id();
  EXPECT_EQ(e.service.evaluate(unknown, PermissionMode::Approve), invalid_identifiers_decision());
  e.threads->fail_with(core::threads_unavailable_error());
  EXPECT_EQ(e.service.evaluate(read, PermissionMode::Approve), invalid_identifiers_decision());
}

TEST(Gate, TheStricterOfTheCallersAndTheStoredModeIsKept) {
  EvaluationBed e;
  const NormalizedAction write = e.action(json{{"kind", "file_write"}, {"path", "src/a.rs"}});
  e.set_thread(PermissionMode::Plan, std::nullopt);
  const Evaluation stricter = e.service.evaluate_current(write, PermissionMode::Approve);
  EXPECT_EQ(stricter.evaluated_mode, PermissionMode::Plan);
  EXPECT_TRUE(stricter.decision.reason.starts_with("Plan mode is read-only: "));

  e.set_thread(PermissionMode::Auto, std::nullopt);
  const Evaluation kept = e.service.evaluate_current(write, PermissionMode::Plan);
  EXPECT_EQ(kept.evaluated_mode, PermissionMode::Plan);
  EXPECT_EQ(kept.decision.effect, Effect::Deny);

  e.set_thread(PermissionMode::Custom, "builtin.code_reviewer");
  const NormalizedAction net = e.action(json{{"kind", "network"}, {"host", "example.com"}, {"url", nullptr}});
  const Evaluation both_ask = e.service.evaluate_current(net, PermissionMode::Approve);
  EXPECT_EQ(both_ask.evaluated_mode, PermissionMode::Approve);
  EXPECT_EQ(both_ask.decision.reason, "Network access needs your approval in Approve mode.");
  EXPECT_EQ(e.service.evaluate(net, PermissionMode::Approve), both_ask.decision);
}

TEST(Gate, SuggestedGrantMatcher) {
  EvaluationBed e;
  std::ofstream(std::filesystem::path(e.root) / "src" / "*") << "";
  const auto suggested = [&](const json& kind) {
    return suggested_grant_matcher(assess_action(e.action(kind).action, e.root));
  };
  using O = std::optional<std::string>;
  EXPECT_EQ(suggested({{"kind", "file_read"}, {"path", "src/main.rs"}}), O("src/main.rs"));
  EXPECT_EQ(suggested({{"kind", "file_read"}, {"path", "/etc/hosts"}}), std::nullopt) << "no relative path";
  EXPECT_EQ(suggested({{"kind", "file_write"}, {"path", "src/*"}}), std::nullopt) << "a name that is a glob";
  EXPECT_EQ(suggested({{"kind", "network"}, {"host", "example.com"}, {"url", nullptr}}), O("example.com"));
  EXPECT_EQ(suggested({{"kind", "command"}, {"command", "git status"}, {"argv", json::array()}, {"cwd", ""}}),
            O("git status"));
  EXPECT_EQ(suggested({{"kind", "tool"}, {"tool", "mcp__x"}, {"inputSummary", ""}}), O("mcp__x"));
  // A rule made from a command that also writes a file could never match the file again.
  EXPECT_EQ(suggested({{"kind", "command"}, {"command", "touch notes.txt"}, {"argv", json::array()}, {"cwd", ""}}),
            std::nullopt);
  // A text holding a secret is never stored as a matcher.
  EXPECT_EQ(suggested({{"kind", "command"},
                       {"command", "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345' https://x.dev"},
                       {"argv", json::array()},
                       {"cwd", ""}}),
            std::nullopt);
}

}  // namespace
}  // namespace zephalt::permissions
