#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "support/engine_bed.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "zephalt/permissions/assess.hpp"

namespace zephalt::permissions {
namespace {

using nlohmann::json;
using test_engine::Engine;
using zephalt::testing::read_table;

std::vector<std::string> names(const std::vector<ApprovalDecision>& decisions) {
  std::vector<std::string> out;
  for (ApprovalDecision d : decisions) out.emplace_back(enum_name(d));
  return out;
}

TEST(OpenRequest, AllowedDecisionsByAssessment) {
  for (const auto& row : read_table("open_request.jsonl")) {
    Engine e;
    json c = json::parse(row.cells[0]);
    SCOPED_TRACE("open_request.jsonl line " + std::to_string(row.line) + ": " + c["case"].get<std::string>());
    if (c["action"].contains("cwd")) c["action"]["cwd"] = e.root;
    auto view = e.service->open_request(e.action(c["action"]), PermissionMode::Approve, Engine::asked());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(names(view->allowed_decisions), c["allowed"].get<std::vector<std::string>>());
    if (c.contains("matcher")) {
      const auto matcher = e.text("SELECT coalesce(grant_matcher, '<null>') FROM approvals WHERE id = ?1", {view->id});
      EXPECT_EQ(matcher, c["matcher"].is_null() ? "<null>" : c["matcher"].get<std::string>());
    }
  }
}

TEST(OpenRequest, StoresTheRedactedActionWithItsAuditEntryAndEvent) {
  Engine e;
  NormalizedAction action = e.action(Engine::write_kind());
  // 500 characters with a line break among the first 300 and a secret at the start.
  action.summary = "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 then\nmore " + std::string(440, 'x');
  auto view = e.service->open_request(action, PermissionMode::Approve, Engine::asked());
  ASSERT_TRUE(view) << view.error();

  EXPECT_EQ(view->status, ApprovalStatus::Pending);
  EXPECT_EQ(view->permission_mode, PermissionMode::Approve);
  EXPECT_EQ(view->decision.effect, Effect::Ask);
  EXPECT_EQ(view->action.id, "action-1");
  EXPECT_EQ(view->action.summary.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos)
      << "the stored action is the redacted copy";
  EXPECT_EQ(view->action.summary.find('\n'), std::string::npos);
  EXPECT_GT(view->action.summary.size(), 300u) << "the stored summary is not cut";
  ASSERT_TRUE(view->context);
  EXPECT_EQ(to_json(*view->context),
            R"({"threadName":"Thread one","workspaceName":"Project","providerName":"Claude Code"})");
  EXPECT_EQ(e.text("SELECT origin_kind || ' ' || origin_id || ' ' || provider_id || ' ' || action_id FROM approvals"),
            "thread " + e.thread_id + " claude-code action-1");
  EXPECT_EQ(e.text("SELECT fingerprint FROM approvals"), assess_action(action.action, e.root).fingerprint);

  const auto audit = e.audit();
  ASSERT_EQ(audit.size(), 1u);
  const json detail = json::parse(audit[0].substr(audit[0].find(' ') + 1));
  const std::string summary = detail["summary"];
  EXPECT_EQ(audit[0].substr(0, audit[0].find(' ')), "approval.requested");
  EXPECT_EQ(detail["mode"], "approve");
  EXPECT_EQ(detail["opaque"], false);
  EXPECT_EQ(detail["provider"], "claude-code");
  EXPECT_EQ(detail["scopes"], json::array({"filesystem.write"}));
  EXPECT_LE(summary.size(), 300u);
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  EXPECT_NE(summary.find("then more"), std::string::npos) << "the line break became a space";
  EXPECT_EQ(summary.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(
      e.text("SELECT actor || ' ' || thread_id || ' ' || workspace_id || ' ' || request_id FROM permission_audit"),
      "agent " + e.thread_id + " " + e.workspace_id + " " + view->id);

  const auto events = e.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "approval.requested");
  EXPECT_EQ(events[0].payload["requestId"], view->id);
  EXPECT_EQ(events[0].payload["threadId"], e.thread_id);
  EXPECT_EQ(events[0].payload["summary"], summary);
}

TEST(OpenRequest, RefusesWhatThePolicyNoLongerAsksAndStoresNothing) {
  Engine e;
  zephalt::testing::LogRecorder logs;
  const std::string before = e.snapshot();
  auto read = e.service->open_request(e.action({{"kind", "file_read"}, {"path", "src/main.rs"}}),
                                      PermissionMode::Approve, Engine::asked());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Zephalt's policy doesn't allow asking for this action.");
  EXPECT_EQ(e.snapshot(), before);
  std::vector<json> records;
  for (const auto& r : logs.records()) {
    const std::string event = r["fields"].value("event", std::string());
    if (event.starts_with("permissions.")) records.push_back(r);
  }
  std::vector<std::string> events;
  for (const auto& r : records) events.push_back(r["fields"]["event"]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"permissions.request_refused", "permissions.open_request_failed"}));
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["fields"]["offered"], "Ask");
  EXPECT_EQ(records[0]["fields"]["actual"], "Allow");
  EXPECT_EQ(records[0]["fields"]["thread_id"], e.thread_id);

  // An action that names another workspace than its thread's is refused the same way.
  NormalizedAction foreign = e.action(Engine::write_kind());
  foreign.workspace_id = core::new_id();
  e.workspaces->put(foreign.workspace_id, e.root);
  auto refused = e.service->open_request(foreign, PermissionMode::Approve, Engine::asked());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Zephalt's policy doesn't allow asking for this action.");

  NormalizedAction bad = e.action(Engine::write_kind());
  bad.thread_id = "not-an-id";
  auto invalid = e.service->open_request(bad, PermissionMode::Approve, Engine::asked());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "The thread id is invalid.");
  EXPECT_EQ(e.snapshot(), before);
}

TEST(OpenRequest, ANewRequestSupersedesTheOlderOneFirst) {
  Engine e;
  const ApprovalView first = e.open();
  const ApprovalView second = e.open();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(e.text("SELECT status || ' ' || expire_reason FROM approvals WHERE id = ?1", {first.id}),
            "expired superseded");
  EXPECT_EQ(second.status, ApprovalStatus::Pending);
  std::vector<std::string> kinds;
  for (const auto& a : e.audit()) kinds.push_back(a.substr(0, a.find(' ')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"approval.requested", "approval.expired", "approval.requested"}));
  EXPECT_EQ(e.event_types(),
            (std::vector<std::string>{"approval.requested", "approval.expired", "approval.requested"}));
  // Another action of the thread is not touched.
  const ApprovalView other = e.open("action-2");
  EXPECT_EQ(e.count("SELECT count(*) FROM approvals WHERE status = 'pending'"), 2);
  EXPECT_EQ(other.status, ApprovalStatus::Pending);
}

TEST(OpenRequest, ContextWithoutTheThreadNamesOnlyTheProvider) {
  const std::vector<std::pair<std::string, std::string>> cases{{"claude-code", R"("Claude Code")"},
                                                               {"codex", R"("Codex")"},
                                                               {"gemini-cli", R"("Gemini CLI")"},
                                                               {"other-tool", "null"}};
  for (const auto& [provider, name] : cases) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(provider + (failing ? " (lookup fails)" : " (thread removed)"));
      Engine e;
      if (failing) {
        e.threads->failing = true;
      } else {
        e.threads->remove(e.thread_id);
      }
      NormalizedAction action = e.action(Engine::write_kind());
      action.provider_id = provider;
      auto view = e.service->open_request(action, PermissionMode::Approve, Engine::asked());
      ASSERT_TRUE(view) << view.error();
      ASSERT_TRUE(view->context);
      EXPECT_EQ(to_json(*view->context), R"({"threadName":null,"workspaceName":null,"providerName":)" + name + "}");
    }
  }
}

// ---- decisions ----

// A request of the engine's thread in the state a row of approval_decide.tsv names.
std::string request_in_state(Engine& e, const std::string& state) {
  if (state == "pending" || state == "approved" || state == "denied" || state == "expired") {
    const std::string id = e.open().id;
    if (state == "approved") {
      EXPECT_TRUE(e.service->decide(id, ApprovalDecision::ApproveOnce));
    } else if (state == "denied") {
      EXPECT_TRUE(e.service->decide(id, ApprovalDecision::Deny));
    } else if (state == "expired") {
      EXPECT_TRUE(e.service->expire_for_thread(e.thread_id, ExpireReason::ThreadStopped));
    }
    return id;
  }
  const bool approvable = state != "deny_only";
  const std::string allowed = state == "once"        ? R"(["deny","approve_once"])"
                              : state == "deny_only" ? R"(["deny"])"
                                                     : R"(["deny","approve_once","allow_via_rule"])";
  const std::string id = core::new_id();
  auto db = e.core->lock_db();
  EXPECT_TRUE(db->execute(
      "INSERT INTO approvals (id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, request, "
      "decision, allowed_decisions, fingerprint, grant_coverage, permission_mode, status, created_at) "
      "VALUES (?1, 'thread', ?2, ?2, ?3, 'claude-code', ?4, ?5, ?6, ?7, 'fp', 'c', 'approve', 'pending', 't')",
      {id, e.thread_id, e.workspace_id, id, to_json(e.action(Engine::write_kind(), id)),
       to_json(PolicyDecision{Effect::Ask, {Scope::FilesystemWrite}, "r", approvable}), allowed}));
  return id;
}

TEST(ApprovalDecide, AnswersByRequestStateAndDecision) {
  for (const auto& row : read_table("approval_decide.tsv")) {
    ASSERT_EQ(row.cells.size(), 5u) << "line " << row.line;
    SCOPED_TRACE("approval_decide.tsv line " + std::to_string(row.line));
    Engine e;
    const std::string id = request_in_state(e, row.cells[0]);
    const ApprovalDecision decision = *enum_from_name<ApprovalDecision>(row.cells[1]);
    const std::string before = e.snapshot();
    const std::string fingerprint = e.text("SELECT fingerprint FROM approvals WHERE id = ?1", {id});
    auto answer = e.service->decide(id, decision);
    if (row.cells[2] != "ok") {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), row.cells[2]);
      EXPECT_EQ(answer.error().message(), row.cells[4]);
      EXPECT_FALSE(answer.error().is_retryable());
      EXPECT_EQ(e.snapshot(), before) << "a refused answer leaves nothing behind";
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().full_text();
    const bool deny = decision == ApprovalDecision::Deny;
    EXPECT_EQ(answer->status, deny ? ApprovalStatus::Denied : ApprovalStatus::Approved);
    EXPECT_EQ(answer->resolved_decision, decision);
    EXPECT_TRUE(answer->resolved_at);

    const auto audit = e.audit();
    const std::string& grant = row.cells[3];
    ASSERT_EQ(e.count("SELECT count(*) FROM permission_grants"), grant == "none" ? 0 : 1);
    std::size_t at = audit.size() - 1;
    if (grant != "none") {
      auto db = e.core->lock_db();
      const auto stored = db->query_one(
          "SELECT id, kind, coalesce(thread_id, '-'), coalesce(workspace_id, '-'), scopes, fingerprint, "
          "coalesce(matcher, '-'), coalesce(expires_at_ms, -1), source_request_id FROM permission_grants",
          {}, [](const core::Row& r) -> core::Result<std::vector<std::string>> {
            std::vector<std::string> out;
            for (int i = 0; i < 9; ++i)
              out.push_back(i == 7 ? std::to_string(ZEP_TRY(r.int64(i))) : ZEP_TRY(r.text(i)));
            return out;
          });
      db.unlock();
      ASSERT_TRUE(stored);
      const auto& g = *stored;
      EXPECT_EQ(g[1], grant);
      EXPECT_EQ(g[2], grant == "thread" ? e.thread_id : "-");
      EXPECT_EQ(g[3], grant == "rule" ? "-" : e.workspace_id);
      EXPECT_EQ(g[4], R"(["filesystem.write"])");
      EXPECT_EQ(g[5], fingerprint);
      EXPECT_EQ(g[6], grant == "rule" ? "src/a.rs" : "-");
      const std::int64_t expiry = grant == "thread"      ? test_engine::kNow + 86'400'000
                                  : grant == "workspace" ? test_engine::kNow + 2'592'000'000
                                                         : -1;
      EXPECT_EQ(g[7], std::to_string(expiry));
      EXPECT_EQ(g[8], id);
      ASSERT_GE(audit.size(), 2u);
      const std::string matcher = grant == "rule" ? R"("src/a.rs")" : "null";
      EXPECT_EQ(audit[audit.size() - 2],
                "grant.created {\"expiresAtMs\":" + (expiry < 0 ? std::string("null") : std::to_string(expiry)) +
                    ",\"grantId\":\"" + g[0] + "\",\"kind\":\"" + grant + "\",\"matcher\":" + matcher +
                    ",\"scopes\":[\"filesystem.write\"]}");
    }
    EXPECT_EQ(audit[at], std::string(deny ? "approval.denied" : "approval.approved") + " {\"decision\":\"" +
                             row.cells[1] + "\",\"mode\":\"approve\",\"scopes\":[\"filesystem.write\"],\"summary\":\"" +
                             "Write src/a.rs\"}");
    const auto events = e.events();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.type, deny ? "approval.denied" : "approval.approved");
    EXPECT_EQ(last.payload["requestId"], id);
    EXPECT_EQ(last.payload["threadId"], e.thread_id);
    if (!deny) {
      EXPECT_EQ(last.payload["decision"], row.cells[1]);
    }
    EXPECT_EQ(last.workspace_id, e.workspace_id);
  }
}

TEST(ApprovalDecide, RefusesBadAndUnknownIdsAndSaturatesTheExpiry) {
  Engine e;
  EXPECT_EQ(e.service->decide("nope", ApprovalDecision::Deny).error().code(), "invalid_id");
  EXPECT_EQ(e.service->decide("nope", ApprovalDecision::Deny).error().message(), "The request id is invalid.");
  auto missing = e.service->decide(core::new_id(), ApprovalDecision::Deny);
  EXPECT_EQ(missing.error().code(), "approval_not_found");
  EXPECT_EQ(missing.error().message(), "That approval request doesn't exist.");

  e.clock->set(std::numeric_limits<std::int64_t>::max() - 1000);
  const std::string id = e.open().id;
  ASSERT_TRUE(e.service->decide(id, ApprovalDecision::ApproveForThread));
  EXPECT_EQ(e.count("SELECT expires_at_ms FROM permission_grants"), std::numeric_limits<std::int64_t>::max());
}

TEST(ApprovalDecide, TwoAnswersAtOnceRecordExactlyOne) {
  Engine e;
  for (int round = 0; round < 20; ++round) {
    const std::string id = e.open("action-" + std::to_string(round)).id;
    std::barrier start(2);
    core::Result<ApprovalView> results[2] = {core::fail(core::not_found_error("x")),
                                             core::fail(core::not_found_error("x"))};
    const ApprovalDecision decisions[2] = {ApprovalDecision::ApproveOnce, ApprovalDecision::Deny};
    std::thread a([&] {
      start.arrive_and_wait();
      results[0] = e.service->decide(id, decisions[0]);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      results[1] = e.service->decide(id, decisions[1]);
    });
    a.join();
    b.join();
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error().code(), "approval_already_decided");
    EXPECT_EQ(e.count("SELECT count(*) FROM permission_audit WHERE request_id = ?1 AND kind IN "
                      "('approval.approved', 'approval.denied')",
                      {id}),
              1);
  }
}

// ---- expiry ----

void add_grant(Engine& e, GrantKind kind, std::optional<std::string> thread, bool revoked = false) {
  PermissionGrant grant;
  grant.id = core::new_id();
  grant.kind = kind;
  grant.thread_id = std::move(thread);
  if (kind != GrantKind::Rule) grant.workspace_id = e.workspace_id;
  grant.scopes = {Scope::FilesystemWrite};
  grant.fingerprint = "fp";
  if (kind == GrantKind::Rule) {
    grant.matcher = "src/a.rs";
  } else {
    grant.expires_at_ms = test_engine::kNow + 1'000'000;
  }
  auto db = e.core->lock_db();
  const std::string source =
      db->query_one("SELECT id FROM approvals LIMIT 1", {}, [](const core::Row& r) { return r.text(0); }).value();
  ASSERT_TRUE(insert_grant(*db, grant, source));
  if (revoked) {
    ASSERT_TRUE(db->execute("UPDATE permission_grants SET revoked_at = 't', revoke_reason = 'earlier' WHERE id = ?1",
                            {grant.id}));
  }
}

TEST(Expiry, ThreadStopExpiresItsRequestsAndRevokesOnlyItsLiveThreadGrants) {
  Engine e;
  const std::string other = core::new_id();
  e.threads->add(other, e.workspace_id, PermissionMode::Approve);
  const ApprovalView mine = e.open();
  NormalizedAction theirs_action = e.action(Engine::write_kind());
  theirs_action.thread_id = other;
  const ApprovalView theirs = e.service->open_request(theirs_action, PermissionMode::Approve, Engine::asked()).value();
  add_grant(e, GrantKind::Thread, e.thread_id);
  add_grant(e, GrantKind::Thread, e.thread_id, true);
  add_grant(e, GrantKind::Thread, other);
  add_grant(e, GrantKind::Workspace, std::nullopt);
  add_grant(e, GrantKind::Rule, std::nullopt);
  const auto events_before = e.event_types().size();

  e.service->thread_stopped("not-an-id");
  EXPECT_EQ(e.event_types().size(), events_before) << "an invalid id touches nothing";

  e.service->thread_stopped(e.thread_id);
  EXPECT_EQ(e.text("SELECT status || ' ' || expire_reason FROM approvals WHERE id = ?1", {mine.id}),
            "expired thread_stopped");
  EXPECT_EQ(e.text("SELECT status FROM approvals WHERE id = ?1", {theirs.id}), "pending");
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_grants WHERE revoke_reason = 'thread_stopped'"), 1);
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_grants WHERE revoked_at IS NULL"), 3);
  const auto audit = e.audit();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2], "approval.expired {\"reason\":\"thread_stopped\"}");
  EXPECT_TRUE(audit.back().starts_with("grant.revoked {\"grantId\":\"")) << audit.back();
  EXPECT_TRUE(audit.back().ends_with("\",\"reason\":\"thread_stopped\"}")) << audit.back();
  EXPECT_EQ(e.text("SELECT actor || ' ' || thread_id || coalesce(workspace_id, '-') || coalesce(request_id, '-') "
                   "FROM permission_audit WHERE kind = 'grant.revoked'"),
            "system " + e.thread_id + "--");
  auto events = e.event_types();
  EXPECT_EQ(events.size(), events_before + 1) << "a revocation has no event";
  EXPECT_EQ(events.back(), "approval.expired");

  // With no pending request the thread's grants are still revoked.
  add_grant(e, GrantKind::Thread, e.thread_id);
  EXPECT_EQ(e.service->expire_for_thread(e.thread_id, ExpireReason::ThreadStopped).value(), 0u);
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_grants WHERE revoke_reason = 'thread_stopped'"), 2);
}

TEST(Expiry, EngineStartExpiresEveryPendingRequestAndRevokesNothing) {
  Engine e;
  const std::string other = core::new_id();
  e.threads->add(other, e.workspace_id, PermissionMode::Approve);
  static_cast<void>(e.open());
  NormalizedAction action = e.action(Engine::write_kind());
  action.thread_id = other;
  ASSERT_TRUE(e.service->open_request(action, PermissionMode::Approve, Engine::asked()));
  add_grant(e, GrantKind::Thread, e.thread_id);

  auto started = PermissionService::start(e.core, e.workspaces, e.threads, e.clock);
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_EQ(e.count("SELECT count(*) FROM approvals WHERE status = 'expired' AND expire_reason = 'process_restarted'"),
            2);
  EXPECT_EQ(e.count("SELECT count(*) FROM permission_grants WHERE revoked_at IS NULL"), 1);

  static_cast<void>(e.open("action-9"));
  {
    auto db = e.core->lock_db();
    ASSERT_TRUE(db->execute_batch(
        "CREATE TEMP TRIGGER inject BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  }
  auto failed = PermissionService::start(e.core, e.workspaces, e.threads, e.clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "database_error");
  EXPECT_EQ(e.count("SELECT count(*) FROM approvals WHERE status = 'pending'"), 1);
}

// ---- atomicity ----

TEST(WriteFaults, AFailingStatementLeavesNothingOfTheCall) {
  for (const auto& row : read_table("write_faults.tsv")) {
    ASSERT_EQ(row.cells.size(), 2u) << "line " << row.line;
    SCOPED_TRACE("write_faults.tsv line " + std::to_string(row.line) + ": " + row.cells[0] + " / " + row.cells[1]);
    Engine e;
    const std::string& op = row.cells[0];
    const std::string pending = e.open().id;
    if (op == "stop") add_grant(e, GrantKind::Thread, e.thread_id);
    const std::string before = e.snapshot();
    std::size_t published = 0;
    zephalt::testing::BusSubscription subscription(e.core->events(), [&](const core::events::EventEnvelope&) {
      ++published;
      return true;
    });
    {
      auto db = e.core->lock_db();
      ASSERT_TRUE(db->execute_batch("CREATE TEMP TRIGGER inject BEFORE " + row.cells[1] +
                                    " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    }
    bool failed = false;
    if (op == "open") {
      failed = !e.service->open_request(e.action(Engine::write_kind()), PermissionMode::Approve, Engine::asked());
    } else if (op == "decide") {
      failed = !e.service->decide(pending, ApprovalDecision::ApproveForThread);
    } else if (op == "stop") {
      failed = !e.service->expire_for_thread(e.thread_id, ExpireReason::ThreadStopped);
    } else {
      failed = !e.service->set_thread_mode(e.thread_id, PermissionMode::Bypass, true, std::nullopt);
    }
    EXPECT_TRUE(failed);
    {
      auto db = e.core->lock_db();
      ASSERT_TRUE(db->execute_batch("DROP TRIGGER temp.inject"));
    }
    EXPECT_EQ(e.snapshot(), before);
    EXPECT_EQ(published, 0u);
  }
}

// ---- listing ----

void insert_listed(Engine& e, const std::string& id, const std::string& created_at, const std::string& request) {
  auto db = e.core->lock_db();
  ASSERT_TRUE(db->execute(
      "INSERT INTO approvals (id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, request, "
      "decision, allowed_decisions, fingerprint, grant_coverage, permission_mode, status, created_at) "
      "VALUES (?1, 'thread', ?2, ?2, ?3, 'claude-code', ?1, ?4, ?5, '[\"deny\"]', 'fp', 'c', 'approve', 'pending', ?6)",
      {id, e.thread_id, e.workspace_id, request,
       to_json(PolicyDecision{Effect::Ask, {Scope::FilesystemWrite}, "r", false}), created_at}));
}

TEST(ApprovalList, NewestFirstAtMostTwoHundredAndByStatus) {
  Engine e;
  EXPECT_TRUE(e.service->list_approvals(std::nullopt).value().empty());
  std::vector<std::string> ids;
  const std::string request = to_json(e.action(Engine::write_kind()));
  for (int i = 0; i < 250; ++i) {
    ids.push_back(core::new_id());
    // Pairs share a millisecond: the later id comes first.
    insert_listed(e, ids.back(), fmt::format("2026-01-01T00:00:{:02}.{:03}Z", i / 2 / 60, (i / 2) % 60 * 10), request);
  }
  const auto all = e.service->list_approvals(std::nullopt).value();
  ASSERT_EQ(all.size(), 200u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].id, ids[249 - i]) << i;
  EXPECT_EQ(all[0].context, std::nullopt);
  EXPECT_EQ(all[0].resolved_decision, std::nullopt);
  const json shown = json::parse(to_json_value(all[0]).dump());
  EXPECT_TRUE(shown["context"].is_null());
  EXPECT_TRUE(shown["resolvedDecision"].is_null());

  ASSERT_TRUE(e.service->expire_for_thread(std::nullopt, ExpireReason::ProcessRestarted));
  const std::string fresh = e.open("fresh").id;
  const auto pending = e.service->list_approvals(ApprovalStatus::Pending).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, fresh);
  EXPECT_EQ(e.service->list_approvals(ApprovalStatus::Expired).value().size(), 200u);
  EXPECT_TRUE(e.service->list_approvals(ApprovalStatus::Denied).value().empty());
}

TEST(ApprovalList, ARowThatDoesNotDecodeIsSkippedWithOneWarning) {
  Engine e;
  const std::string good = e.open().id;
  const std::string bad = core::new_id();
  insert_listed(
      e, bad, "9999-01-01T00:00:00.000Z",
      R"({"id":"a","threadId":"t","workspaceId":"w","providerId":"p","action":{"kind":"teleport"},"summary":"s","requestedAt":"t"})");
  zephalt::testing::LogRecorder logs;
  const auto views = e.service->list_approvals(std::nullopt);
  ASSERT_TRUE(views) << views.error().full_text();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].id, good);
  const auto warned = logs.with_event("permissions.approval_invalid", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["fields"]["request_id"], bad);
}

}  // namespace
}  // namespace zephalt::permissions
