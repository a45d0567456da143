#include "zephalt/permissions/store.hpp"

#include <gtest/gtest.h>

#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/test_db.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::permissions {
namespace {

using core::Connection;
using core::Row;
using zephalt::testing::read_table;
using zephalt::testing::TestDatabase;

constexpr std::string_view kInsertApproval =
    "INSERT INTO approvals (id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, request, "
    "decision, allowed_decisions, fingerprint, grant_coverage, permission_mode, status, resolved_decision, "
    "resolved_at, resolved_by, created_at) VALUES (?1, 'thread', ?2, ?2, 'ws', 'claude-code', ?3, ?4, "
    "'{\"effect\":\"ask\",\"scopes\":[\"filesystem.write\"],\"reason\":\"r\",\"approvable\":true}', "
    "'[\"deny\",\"approve_once\"]', 'file.write', 'changing any file in this workspace', 'approve', ?5, ?6, ?7, ?8, "
    "'2026-01-01T00:00:00.000Z')";

std::string action_json(std::string_view thread_id) {
  NormalizedAction action;
  action.id = "act-1";
  action.thread_id = thread_id;
  action.workspace_id = "ws";
  action.provider_id = "claude-code";
  action.action = FileWriteAction{"src/a.rs"};
  action.summary = "write";
  action.requested_at = "2026-01-01T00:00:00.000Z";
  return to_json(action);
}

void seed(Connection& conn) {
  ASSERT_TRUE(conn.execute(kInsertApproval,
                           {"req-pending", "th", "act-1", action_json("th"), "pending", nullptr, nullptr, nullptr}));
  ASSERT_TRUE(conn.execute(kInsertApproval, {"req-approved", "th", "act-0", action_json("th"), "approved",
                                             "approve_once", "2026-01-01T00:00:01.000Z", "user"}));
  const char* grant =
      "INSERT INTO permission_grants (id, kind, workspace_id, scopes, fingerprint, source_request_id, created_at, "
      "expires_at_ms, revoked_at, revoke_reason) VALUES (?1, 'workspace', 'ws', '[\"filesystem.write\"]', "
      "'file.write', "
      "'req-approved', 't', 99, ?2, ?3)";
  ASSERT_TRUE(conn.execute(grant, {"grant-live", nullptr, nullptr}));
  ASSERT_TRUE(conn.execute(grant, {"grant-revoked", "t", "thread_stopped"}));
  ASSERT_TRUE(
      conn.execute("INSERT INTO permission_audit (id, occurred_at, kind, actor, detail) "
                   "VALUES ('audit-1', 't', 'approval.requested', 'agent', '{}')"));
}

std::int64_t count(Connection& conn, std::string_view sql) {
  return conn.query_one(sql, {}, [](const Row& row) { return row.int64(0); }).value();
}

// Every statement of the table runs against the seeded tables inside a transaction that is then
// rolled back, so the rows stay independent.
TEST(PermissionStore, AuditTrailRefusesRewritesAndBadRows) {
  TestDatabase db;
  Connection& conn = db.conn();
  seed(conn);
  const auto rows = read_table("audit_trail.jsonl");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto c = nlohmann::json::parse(row.cells[0]);
    SCOPED_TRACE("audit_trail.jsonl line " + std::to_string(row.line) + ": " + c["case"].get<std::string>());
    const std::int64_t before = count(conn,
                                      "SELECT (SELECT count(*) FROM approvals) * 10000 + "
                                      "(SELECT count(*) FROM permission_grants) * 100 + "
                                      "(SELECT count(*) FROM permission_audit)");
    auto tx = core::Transaction::begin(conn).value();
    auto result = conn.execute(c["sql"].get<std::string>());
    if (c.contains("error")) {
      ASSERT_FALSE(result) << "changed " << *result;
      EXPECT_EQ(result.error().code(), "database_error");
      ASSERT_TRUE(result.error().source());
      EXPECT_NE(result.error().source()->display().find(c["error"].get<std::string>()), std::string::npos)
          << result.error().source()->display();
    } else {
      ASSERT_TRUE(result) << result.error().full_text();
      EXPECT_EQ(*result, c.value("changes", 1));
    }
    tx.rollback();
    EXPECT_EQ(count(conn,
                    "SELECT (SELECT count(*) FROM approvals) * 10000 + "
                    "(SELECT count(*) FROM permission_grants) * 100 + (SELECT count(*) FROM permission_audit)"),
              before);
  }
}

TEST(PermissionStore, TablesAreStrictWithTheirIndexes) {
  TestDatabase db;
  for (const char* table :
       {"permission_profiles", "permission_settings", "approvals", "permission_grants", "permission_audit"}) {
    EXPECT_EQ(count(db.conn(), "SELECT strict FROM pragma_table_list WHERE name = '" + std::string(table) + "'"), 1)
        << table;
  }
  for (const char* index :
       {"approvals_status_idx", "approvals_thread_idx", "approvals_pending_action_idx", "permission_grants_thread_idx",
        "permission_grants_workspace_idx", "permission_grants_kind_idx", "permission_audit_thread_idx",
        "permission_audit_request_idx"}) {
    EXPECT_EQ(count(db.conn(),
                    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" + std::string(index) + "'"),
              1)
        << index;
  }
  // Two pending requests for one thread's action can't both be stored (even without the trigger).
  seed(db.conn());
  EXPECT_FALSE(db.conn().execute(
      kInsertApproval, {"req-again", "th", "act-1", action_json("th"), "pending", nullptr, nullptr, nullptr}));
}

TEST(PermissionStore, ExpirePendingAuditsAndResolvesOnlyPendingRequests) {
  TestDatabase db;
  Connection& conn = db.conn();
  seed(conn);
  // A request of another origin without a thread.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO approvals (id, origin_kind, action_id, request, decision, allowed_decisions, fingerprint, "
      "grant_coverage, permission_mode, status, created_at) VALUES ('req-orphan', 'user', 'act-9', '{}', "
      "'{\"effect\":\"ask\"}', '[]', 'f', 'c', 'approve', 'pending', 't')"));

  auto none =
      expire_pending(conn, std::string_view("other-thread"), std::string_view("act-1"), ExpireReason::Superseded);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto all = expire_pending(conn, std::nullopt, std::nullopt, ExpireReason::ProcessRestarted);
  ASSERT_TRUE(all) << all.error().full_text();
  ASSERT_EQ(all->size(), 2u);
  const auto orphan = std::ranges::find(*all, std::string("req-orphan"), &ExpiredApproval::id);
  ASSERT_NE(orphan, all->end());
  EXPECT_EQ(orphan->thread_id, "");
  auto event = audit_expired(conn, *orphan, ExpireReason::ProcessRestarted);
  ASSERT_TRUE(event) << event.error().full_text();
  EXPECT_EQ(event->source, core::events::EventSource::Core);
  EXPECT_EQ(event->correlation.request_id, "req-orphan");
  EXPECT_FALSE(event->correlation.mission_id);
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM permission_audit WHERE kind = 'approval.expired' AND thread_id = '' "
                  "AND actor = 'system' AND detail = '{\"reason\":\"process_restarted\"}'"),
            1);
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM approvals WHERE status = 'expired' AND resolved_by = 'system' AND "
                  "expire_reason = 'process_restarted' AND resolved_at IS NOT NULL"),
            2);

  // An expired request can't be answered any more; the row is left as it was.
  auto late = resolve_approval(conn, "req-pending", ApprovalStatus::Approved, ApprovalDecision::ApproveOnce);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  auto stored = approval_by_id(conn, "req-pending");
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error().full_text());
  EXPECT_EQ((*stored)->view.status, ApprovalStatus::Expired);
  EXPECT_EQ((*stored)->view.expire_reason, "process_restarted");
  EXPECT_EQ((*stored)->fingerprint, "file.write");
  EXPECT_EQ(std::get<FileWriteAction>((*stored)->view.action.action).path, "src/a.rs");
  EXPECT_FALSE(approval_by_id(conn, "missing").value());
}

TEST(PermissionStore, ResolveAndInsertGrant) {
  TestDatabase db;
  Connection& conn = db.conn();
  seed(conn);
  auto resolved = resolve_approval(conn, "req-pending", ApprovalStatus::Approved, ApprovalDecision::ApproveOnce);
  ASSERT_TRUE(resolved) << resolved.error().full_text();
  EXPECT_TRUE(*resolved);
  auto twice = resolve_approval(conn, "req-pending", ApprovalStatus::Denied, ApprovalDecision::Deny);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice) << "a second answer finds nothing pending";

  PermissionGrant grant{
      core::new_id(), GrantKind::Rule, std::nullopt, std::nullopt, {Scope::FilesystemWrite, Scope::TerminalExecute},
      "file.write",   "src/**",        std::nullopt};
  ASSERT_TRUE(insert_grant(conn, grant, "req-pending"));
  auto loaded = load_live_grants(conn, "th", "other-ws", 0);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u) << "only the rule grant applies in another workspace";
  EXPECT_EQ((*loaded)[0], grant);
  EXPECT_FALSE(insert_grant(conn, grant, "req-pending")) << "a grant id is never reused";
}

TEST(PermissionStore, LiveGrantLoadReadsOnlyLiveGrantsOfThisThreadAndFailsOnOneBadRow) {
  TestDatabase db;
  Connection& conn = db.conn();
  seed(conn);
  const char* insert =
      "INSERT INTO permission_grants (id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, "
      "source_request_id, created_at, expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'fp', ?6, 'req-pending', 't', ?7)";
  ASSERT_TRUE(conn.execute(insert, {"g-thread", "thread", "th", "ws", "[\"filesystem.write\"]", nullptr, 1000}));
  ASSERT_TRUE(conn.execute(insert, {"g-expired", "thread", "th", "ws", "[\"filesystem.write\"]", nullptr, 500}));
  ASSERT_TRUE(conn.execute(insert, {"g-other", "thread", "th2", "ws", "[\"filesystem.write\"]", nullptr, 1000}));
  ASSERT_TRUE(conn.execute(insert, {"g-rule", "rule", nullptr, nullptr, "[\"terminal.execute\"]", "make", nullptr}));
  auto grants = load_live_grants(conn, "th", "ws", 500);
  ASSERT_TRUE(grants) << grants.error().full_text();
  std::vector<std::string> ids;
  for (const auto& g : *grants) ids.push_back(g.id);
  std::ranges::sort(ids);
  // grant-live (seeded workspace grant, expiring at 99) has expired at 500; g-expired expires exactly now.
  EXPECT_EQ(ids, (std::vector<std::string>{"g-rule", "g-thread"}));

  // One live row whose scopes do not read: the load fails as a whole, whichever rows read.
  ASSERT_TRUE(
      conn.execute(insert, {"g-bad", "workspace", nullptr, "ws", "[\"filesystem.everything\"]", nullptr, 1000}));
  auto failed = load_live_grants(conn, "th", "ws", 500);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "serialization_failed");
  EXPECT_NE(failed.error().cause(), nullptr);
  // A bad row of another workspace is never read.
  EXPECT_TRUE(load_live_grants(conn, "th", "other-ws", 500));
}

TEST(PermissionStore, SettingsRoundTripAndFallBackOnBadJson) {
  TestDatabase db;
  Connection& conn = db.conn();
  EXPECT_EQ(load_settings(conn).value(), PermissionSettings{});
  const PermissionSettings custom{PermissionMode::Custom, "builtin.code_reviewer"};
  ASSERT_TRUE(save_settings(conn, custom));
  EXPECT_EQ(load_settings(conn).value(), custom);
  ASSERT_TRUE(conn.execute("UPDATE permission_settings SET value = '[1]' WHERE key = 'defaults'"));
  zephalt::testing::LogRecorder logs;
  EXPECT_EQ(load_settings(conn).value(), PermissionSettings{});
  EXPECT_EQ(logs.count("permissions.settings_invalid", "WARN"), 1u);
}

TEST(PermissionStore, SanitizeSummaryTable) {
  const auto rows = read_table("sanitize_summary.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("sanitize_summary.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 3u);
    EXPECT_EQ(sanitize_summary(zephalt::testing::unescape_cell(row.cells[0]), std::stoul(row.cells[1])), row.cells[2]);
  }
  // A long text keeps its first characters; a key block cut before its end is dropped whole.
  EXPECT_EQ(sanitize_summary(std::string(500, 'x'), 300), std::string(300, 'x'));
  const std::string key = "see -----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(400, 'A');
  const std::string cleaned = sanitize_summary(key, 300);
  EXPECT_TRUE(cleaned.starts_with("see ")) << cleaned;
  EXPECT_EQ(cleaned.find("AAAA"), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.find("BEGIN"), std::string::npos) << cleaned;
}

TEST(PermissionStore, TheStoredCopyOfAnActionIsRedacted) {
  NormalizedAction action;
  action.id = "act-1";
  action.thread_id = "th";
  action.summary = "run with\ttoken ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  action.action = CommandAction{"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345' https://x.dev",
                                {"mysql", "--password=hunter2secret"},
                                "/w\n"};
  const NormalizedAction copy = redacted_action(action);
  EXPECT_EQ(copy.id, "act-1");
  EXPECT_EQ(copy.thread_id, "th");
  const std::string stored = to_json(copy);
  EXPECT_EQ(stored.find("abcdefghijklmnopqrstuvwxyz012345"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("ghp_abcdef"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2secret"), std::string::npos) << stored;
  EXPECT_EQ(std::get<CommandAction>(copy.action).cwd, "/w ");
  EXPECT_TRUE(copy.summary.starts_with("run with token ")) << copy.summary;
  NormalizedAction read;
  read.action = FileReadAction{"src/main.rs"};
  const NormalizedAction plain = redacted_action(read);
  EXPECT_EQ(std::get<FileReadAction>(plain.action).path, "src/main.rs");
}

}  // namespace
}  // namespace zephalt::permissions
