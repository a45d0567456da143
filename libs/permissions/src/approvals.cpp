// Approval requests: opening one for an action the policy asks about, expiring pending requests
// when a thread stops or the engine starts, listing them and recording the user's answer.

#include <algorithm>
#include <limits>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/matching.hpp"
#include "zephalt/permissions/service.hpp"

namespace zephalt::permissions {
namespace {

constexpr std::string_view kApprovalServiceTarget = "zephalt_permissions::service";
// Used both when a request is opened and when it is answered, so the summaries in the two audit
// entries are cut to the same limit.
constexpr std::size_t kSummaryLimit = 300;
constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kProviderNameLimit = 80;

using core::ErrorKind;
using core::ZepError;

// `code` is always a literal.
ZepError permission_error(std::string_view code, std::string_view message) {
  return ZepError(ErrorKind::Permission, code, std::string(message));
}

// Shared by the two places in decide that find the request answered: the status check and the
// update that changes nothing.
ZepError already_decided_error() {
  return permission_error("approval_already_decided", "This request was already answered.");
}

// The effect as the refusal log names it.
std::string_view effect_label(Effect effect) {
  switch (effect) {
    case Effect::Allow:
      return "Allow";
    case Effect::Ask:
      return "Ask";
    case Effect::Deny:
      break;
  }
  return "Deny";
}

// The scopes for which a lasting rule may be offered. Any scope not listed, including one added to
// the core later, falls to the default and gets no rule until it is named here.
bool auto_allowed(Scope scope) {
  switch (scope) {
    case Scope::FilesystemRead:
    case Scope::FilesystemWrite:
    case Scope::TerminalReadOnly:
    case Scope::TerminalExecute:
    case Scope::GitRead:
    case Scope::GitCommit:
    case Scope::NetworkDocs:
    case Scope::BrowserNavigate:
      return true;
    default:
      return false;
  }
}

// Builds the choices from the narrowest to the widest and stops at the first limit that applies. A
// decision that isn't approvable gives only Deny; an opaque action gives Deny and ApproveOnce. The
// list is stored with the request, and decide accepts nothing outside it.
std::vector<ApprovalDecision> allowed_decisions(const PolicyDecision& decision, const ActionAssessment& assessment,
                                                bool has_matcher) {
  std::vector<ApprovalDecision> out{ApprovalDecision::Deny};
  if (!decision.approvable) return out;
  out.push_back(ApprovalDecision::ApproveOnce);
  // One never-grantable scope is enough to rule out every grant for the whole action, since a
  // grant covers all of its scopes together.
  if (assessment.opaque || assessment.not_grantable || std::ranges::any_of(decision.scopes, is_never_grantable)) {
    return out;
  }
  out.push_back(ApprovalDecision::ApproveForThread);
  out.push_back(ApprovalDecision::ApproveForWorkspace);
  // A rule needs a matcher to be stored with, and each scope must be on the list above; one scope
  // outside it removes this choice but keeps the thread and workspace ones.
  if (has_matcher && std::ranges::all_of(decision.scopes, auto_allowed)) out.push_back(ApprovalDecision::AllowViaRule);
  return out;
}

// Stands in for the thread's own provider name when the thread can't be read or doesn't exist. Any
// other id gives none, and the context then has no provider name.
std::optional<std::string> builtin_provider_name(std::string_view provider_id) {
  if (provider_id == "codex") return "Codex";
  if (provider_id == "gemini-cli") return "Gemini CLI";
  if (provider_id == "claude-code") return "Claude Code";
  return std::nullopt;
}

nlohmann::json scope_names(const std::vector<Scope>& scopes) {
  nlohmann::json out = nlohmann::json::array();
  for (Scope scope : scopes) out.push_back(std::string(enum_name(scope)));
  return out;
}

// The expiry of a grant made at `now_ms`, saturating at the largest signed 64-bit value.
std::int64_t expiry_after(std::int64_t now_ms, std::int64_t lifetime_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The comparison subtracts instead of adding, so it can't overflow as long as the lifetime isn't
  // negative. With 1000 and 500 the result is 1500; with a time 5 below the maximum and a lifetime
  // of 10 it is the maximum.
  return now_ms > kMax - lifetime_ms ? kMax : now_ms + lifetime_ms;
}

// What an approving answer leaves behind. No lifetime means that the grant doesn't expire.
struct GrantPlan {
  GrantKind kind;
  std::optional<std::int64_t> lifetime_ms;
};

// ApproveOnce and Deny fall to the default: they settle the request itself and create no grant.
std::optional<GrantPlan> grant_plan(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::ApproveForThread:
      return GrantPlan{GrantKind::Thread, kThreadGrantMs};
    case ApprovalDecision::ApproveForWorkspace:
      return GrantPlan{GrantKind::Workspace, kWorkspaceGrantMs};
    case ApprovalDecision::AllowViaRule:
      return GrantPlan{GrantKind::Rule, std::nullopt};
    default:
      return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json to_json_value(const ApprovalView& view) {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  // The ordered type keeps the members in the order they are set here. An absent value is written
  // as null, so each key is present in every view.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["action"] = to_json_value(view.action);
  out["decision"] = to_json_value(view.decision);
  out["permissionMode"] = std::string(enum_name(view.permission_mode));
  out["status"] = std::string(enum_name(view.status));
  out["resolvedDecision"] =
      view.resolved_decision ? nlohmann::ordered_json(std::string(enum_name(*view.resolved_decision))) : nullptr;
  out["resolvedAt"] = optional_text(view.resolved_at);
  out["allowedDecisions"] = to_json_value(view.allowed_decisions);
  out["grantCoverage"] = view.grant_coverage;
  out["context"] = view.context ? to_json_value(*view.context) : nlohmann::ordered_json(nullptr);
  out["createdAt"] = view.created_at;
  out["expireReason"] = optional_text(view.expire_reason);
  return out;
}

core::Result<std::shared_ptr<PermissionService>> PermissionService::start(
    std::shared_ptr<core::CoreRuntime> core, std::shared_ptr<WorkspaceLookup> workspace_lookup,
    std::shared_ptr<ThreadAccess> thread_access, std::shared_ptr<Clock> clock, PathContext path_context) {
  auto service = std::make_shared<PermissionService>(std::move(core), std::move(workspace_lookup),
                                                     std::move(thread_access), std::move(clock), path_context);
  // Runs before the service is handed out, so no request opened through it can be caught by this
  // sweep, which covers all threads. If it fails, the start fails and the caller gets no service.
  ZEP_TRY(service->expire_for_thread(std::nullopt, ExpireReason::ProcessRestarted));
  return service;
}

// The policy is evaluated again here; `offered` is used only in the refusal log, to show how the
// caller's result differed. The inner lambda gathers every later failure in one place, where the
// full error is logged and the caller gets just its message.
std::expected<ApprovalView, std::string> PermissionService::open_request(NormalizedAction action, PermissionMode mode,
                                                                         PolicyDecision offered) {
  if (auto ids = validate_action_ids(action); !ids) return std::unexpected(ids.error().message());

  auto opened = [&]() -> core::Result<ApprovalView> {
    // The thread is read before any lock: its names go beside the request, and an action that
    // names another workspace or provider than its thread's is refused like any the policy denies.
    auto thread = thread_access_->thread(action.thread_id);
    // Only a thread that was read and exists can make the action foreign. Otherwise the evaluation
    // below decides alone.
    const bool foreign =
        thread && *thread &&
        ((*thread)->workspace_id != action.workspace_id || (*thread)->provider_id != action.provider_id);
    Evaluation current = evaluate_current(action, mode);
    const Effect actual = foreign ? Effect::Deny : current.decision.effect;
    // Allow is refused as well as Deny: a request is opened only when the policy, evaluated now,
    // really asks.
    if (actual != Effect::Ask) {
      core::log::warn(kApprovalServiceTarget, "permissions.request_refused",
                      {{"offered", std::string(effect_label(offered.effect))},
                       {"actual", std::string(effect_label(actual))},
                       {"thread_id", action.thread_id}});
      return core::fail(permission_error("not_askable", "Zephalt's policy doesn't allow asking for this action."));
    }
    // Computed and stored now because decide doesn't assess the action again; a rule made from the
    // answer uses this stored matcher.
    const std::optional<std::string> matcher = suggested_grant_matcher(current.assessment);
    const std::vector<ApprovalDecision> allowed =
        allowed_decisions(current.decision, current.assessment, matcher.has_value());

    ApprovalContext context;
    if (thread && *thread) {
      context.thread_name = sanitize_summary((*thread)->name, kNameLimit);
      context.workspace_name = sanitize_summary((*thread)->workspace_name, kNameLimit);
      context.provider_name = sanitize_summary((*thread)->provider_name, kProviderNameLimit);
    } else {
      context.provider_name = builtin_provider_name(action.provider_id);
    }

    const std::string id = core::new_id();
    const std::string summary = sanitize_summary(action.summary, kSummaryLimit);
    // What is stored and shown of the action is its redacted copy, never the text as received.
    const std::string request = to_json(redacted_action(action));
    const std::string decision = to_json(current.decision);
    const std::string allowed_json = to_json(allowed);
    const std::string context_json = to_json(context);

    // All the texts are built before this point, so the lock is held only for the database work
    // and the events.
    auto db = core_->lock_db();
    return core::events::write_transaction(
        *db, core_->events(), [&](core::events::EventBatch& batch) -> core::Result<ApprovalView> {
          core::Connection& conn = batch.connection();
          // Must come before the insert. The new row is itself pending and carries the same thread
          // and action ids, so in the other order it could be expired as well.
          for (const ExpiredApproval& expired :
               ZEP_TRY(expire_pending(conn, action.thread_id, action.id, ExpireReason::Superseded))) {
            ZEP_TRY(batch.append(ZEP_TRY(audit_expired(conn, expired, ExpireReason::Superseded))));
          }
          // Seventeen columns take fourteen parameters: the origin kind and the status are
          // literals, and ?2 fills both origin_id and thread_id. The mode stored is the one the
          // evaluation used, which need not be the `mode` argument.
          ZEP_TRY(conn.execute(
              "INSERT INTO approvals (id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, "
              "request, decision, allowed_decisions, context, fingerprint, grant_matcher, grant_coverage, "
              "permission_mode, status, created_at) "
              "VALUES (?1, 'thread', ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'pending', ?14)",
              {id, action.thread_id, action.workspace_id, action.provider_id, action.id, request, decision,
               allowed_json, context_json, current.assessment.fingerprint, matcher, current.assessment.grant_coverage,
               enum_name(current.evaluated_mode), core::now_timestamp()}));
          AuditEntry entry;
          entry.kind = AuditKind::ApprovalRequested;
          entry.actor = AuditActor::Agent;
          entry.thread_id = action.thread_id;
          entry.workspace_id = action.workspace_id;
          entry.request_id = id;
          entry.detail = nlohmann::json{{"mode", enum_name(current.evaluated_mode)},
                                        {"opaque", current.assessment.opaque},
                                        {"provider", action.provider_id},
                                        {"scopes", scope_names(current.decision.scopes)},
                                        {"summary", summary}};
          ZEP_TRY(insert_audit(conn, entry));
          // The view is read back from the row instead of being built from the local values, so
          // the caller sees the redacted action that was stored, just as decide will later find
          // it.
          auto stored = ZEP_TRY(approval_by_id(conn, id));
          if (!stored)
            return core::fail(ZepError(ErrorKind::Internal, "approval_missing", "The request wasn't saved."));
          ZEP_TRY(batch.append(core::events::NewEvent{
              approval_correlation(action.workspace_id, action.thread_id, action.provider_id, id),
              core::events::ApprovalRequested{id, action.thread_id, current.decision.scopes, summary},
              core::events::EventSource::Core}));
          return std::move(stored->view);
        });
  }();
  if (!opened) {
    // A refusal from the policy check passes here too, so it leaves two log entries: the refusal
    // with its effects, and this one.
    core::log::warn(kApprovalServiceTarget, "permissions.open_request_failed", {{"error", opened.error().full_text()}});
    return std::unexpected(opened.error().message());
  }
  return std::move(*opened);
}

// Has no result to return, so a failure can only be logged. An id that isn't valid is ignored
// before the database is touched.
void PermissionService::thread_stopped(std::string_view thread_id) {
  if (!core::is_valid_id(thread_id)) return;
  if (auto expired = expire_for_thread(thread_id, ExpireReason::ThreadStopped); !expired) {
    core::log::error(kApprovalServiceTarget, "permissions.expire_failed", {{"error", expired.error().full_text()}});
  }
}

// Without a thread id it expires the pending requests of all threads; with one it also revokes
// that thread's grants. The count covers requests only: two pending requests and three live grants
// give 2. It takes the connection lock itself.
core::Result<std::size_t> PermissionService::expire_for_thread(std::optional<std::string_view> thread_id,
                                                               ExpireReason reason) {
  auto db = core_->lock_db();
  return core::events::write_transaction(
      *db, core_->events(), [&](core::events::EventBatch& batch) -> core::Result<std::size_t> {
        core::Connection& conn = batch.connection();
        const auto expired = ZEP_TRY(expire_pending(conn, thread_id, std::nullopt, reason));
        for (const ExpiredApproval& request : expired)
          ZEP_TRY(batch.append(ZEP_TRY(audit_expired(conn, request, reason))));
        // The sweep at start ends here, so it leaves grants as they are. Only a stopped thread
        // loses its thread grants.
        if (!thread_id) return expired.size();

        // The ids are collected first because each revoked grant needs its own audit entry.
        // Workspace and rule grants don't match the kind and stay in force.
        const auto grants = ZEP_TRY(conn.query_all(
            "SELECT id FROM permission_grants WHERE kind = 'thread' AND thread_id = ?1 AND revoked_at IS NULL",
            {*thread_id}, [](const core::Row& row) { return row.text(0); }));
        // One timestamp for the whole loop, so grants revoked together carry the same time.
        const std::string now = core::now_timestamp();
        for (const std::string& grant : grants) {
          // The check for NULL keeps the time and reason of an earlier revocation from being
          // overwritten.
          ZEP_TRY(conn.execute(
              "UPDATE permission_grants SET revoked_at = ?2, revoke_reason = ?3 WHERE id = ?1 AND revoked_at IS NULL",
              {grant, now, enum_name(reason)}));
        }
        for (const std::string& grant : grants) {
          // A revoked grant leaves an audit entry but adds no event to the batch, unlike an
          // expired request above.
          AuditEntry entry;
          entry.kind = AuditKind::GrantRevoked;
          entry.actor = AuditActor::System;
          entry.thread_id = *thread_id;
          entry.detail = nlohmann::json{{"grantId", grant}, {"reason", enum_name(reason)}};
          ZEP_TRY(insert_audit(conn, entry));
        }
        return expired.size();
      });
}

core::Result<std::vector<ApprovalView>> PermissionService::list_approvals(std::optional<ApprovalStatus> status) {
  // A missing status is bound as NULL and turns the filter off. The id breaks ties between
  // requests created at the same time, so the order, and the rows the limit cuts off, stay the
  // same from call to call.
  static const std::string kSql = "SELECT " + std::string(kApprovalColumns) +
                                  " FROM approvals WHERE (?1 IS NULL OR status = ?1) "
                                  "ORDER BY created_at DESC, id DESC LIMIT ?2";
  std::optional<std::string_view> status_name;
  if (status) status_name = enum_name(*status);
  auto db = core_->lock_db();
  auto records = ZEP_TRY(db->query_all(kSql, {status_name, kApprovalListLimit}, approval_from_row));
  std::vector<ApprovalView> views;
  views.reserve(records.size());
  for (const ApprovalRecord& record : records) {
    auto stored = approval_view(record);
    // A row that can't be turned into a view is logged and skipped, so it doesn't hide the others.
    // It has already counted towards the limit, so the list can be shorter than the limit even
    // when more rows exist.
    if (!stored) {
      core::log::warn(kApprovalServiceTarget, "permissions.approval_invalid",
                      {{"request_id", record.id}, {"error", stored.error().full_text()}});
      continue;
    }
    views.push_back(std::move(stored->view));
  }
  return views;
}

// Records the user's answer together with the grant it creates, the audit entries and the event,
// all in one transaction. The steps depend on their order: check the status, check the choice,
// change the status, and only then create the grant.
core::Result<ApprovalView> PermissionService::decide(std::string_view request_id, ApprovalDecision decision) {
  if (!core::is_valid_id(request_id)) {
    return core::fail(ZepError(ErrorKind::Validation, "invalid_id", "The request id is invalid."));
  }
  // Read before waiting for the lock, so a grant's lifetime counts from the moment the answer
  // arrived.
  const std::int64_t now_ms = clock_->now_ms();
  auto db = core_->lock_db();
  // The status is read and changed inside one write transaction, so of two answers given at the
  // same moment exactly one is recorded; the other finds the request answered.
  return core::events::write_transaction(
      *db, core_->events(), [&](core::events::EventBatch& batch) -> core::Result<ApprovalView> {
        core::Connection& conn = batch.connection();
        auto found = ZEP_TRY(approval_by_id(conn, request_id));
        if (!found) {
          return core::fail(
              ZepError(ErrorKind::Validation, "approval_not_found", "That approval request doesn't exist."));
        }
        // These references point into `found` and keep showing the request as it was before the
        // answer; the new state is read into `after` below.
        const StoredApproval& stored = *found;
        const ApprovalView& request = stored.view;
        switch (request.status) {
          case ApprovalStatus::Pending:
            break;
          case ApprovalStatus::Expired:
            return core::fail(permission_error("approval_expired",
                                               "This request expired because its thread stopped or a newer request "
                                               "replaced it. It can't be approved."));
          case ApprovalStatus::Approved:
          case ApprovalStatus::Denied:
            return core::fail(already_decided_error());
        }
        // Checked against the list stored when the request was opened, not against a new
        // evaluation, so the choices can't grow after the user was asked.
        if (std::ranges::find(request.allowed_decisions, decision) == request.allowed_decisions.end()) {
          return core::fail(permission_error("decision_not_allowed",
                                             request.decision.approvable
                                                 ? "That choice isn't available for this request. You can approve it "
                                                   "once or deny it."
                                                 : "This request can only be denied."));
        }
        const bool deny = decision == ApprovalDecision::Deny;
        // False means the row was not changed, which is treated as already answered. Because this
        // comes before the grant, an answer that loses here creates none.
        if (!ZEP_TRY(resolve_approval(conn, request.id, deny ? ApprovalStatus::Denied : ApprovalStatus::Approved,
                                      decision))) {
          return core::fail(already_decided_error());
        }

        const NormalizedAction& action = request.action;
        if (const auto plan = grant_plan(decision)) {
          // open_request offers a rule only with a matcher, so this guards against a stored row
          // where the two disagree. The status has already been changed by now, so it relies on
          // the transaction dropping that change when the lambda fails.
          if (plan->kind == GrantKind::Rule && !stored.grant_matcher) {
            return core::fail(permission_error("decision_not_allowed", "Zephalt can't make a rule for this request."));
          }
          PermissionGrant grant;
          grant.id = core::new_id();
          grant.kind = plan->kind;
          // The kind sets the reach: a thread grant is bound to its thread and workspace, a
          // workspace grant to the workspace alone, and a rule to neither, having its matcher
          // instead. The scopes and the fingerprint are copied for every kind.
          if (plan->kind == GrantKind::Thread) grant.thread_id = action.thread_id;
          if (plan->kind != GrantKind::Rule) grant.workspace_id = action.workspace_id;
          grant.scopes = request.decision.scopes;
          grant.fingerprint = stored.fingerprint;
          if (plan->kind == GrantKind::Rule) grant.matcher = stored.grant_matcher;
          // Stays unset for a rule, which grant_plan gives no lifetime; the audit detail below
          // then shows null.
          if (plan->lifetime_ms) grant.expires_at_ms = expiry_after(now_ms, *plan->lifetime_ms);
          ZEP_TRY(insert_grant(conn, grant, request.id));

          AuditEntry created;
          created.kind = AuditKind::GrantCreated;
          created.actor = AuditActor::User;
          if (grant.thread_id) created.thread_id = *grant.thread_id;
          if (grant.workspace_id) created.workspace_id = *grant.workspace_id;
          created.request_id = request.id;
          created.detail = nlohmann::json{
              {"grantId", grant.id},
              {"kind", enum_name(grant.kind)},
              {"scopes", scope_names(grant.scopes)},
              {"matcher", grant.matcher ? nlohmann::json(*grant.matcher) : nlohmann::json(nullptr)},
              {"expiresAtMs", grant.expires_at_ms ? nlohmann::json(*grant.expires_at_ms) : nlohmann::json(nullptr)}};
          ZEP_TRY(insert_audit(conn, created));
        }

        // Written for every answer, so a choice that creates a grant leaves two audit entries and
        // a denial or a single approval leaves one.
        AuditEntry answered;
        answered.kind = deny ? AuditKind::ApprovalDenied : AuditKind::ApprovalApproved;
        answered.actor = AuditActor::User;
        answered.thread_id = action.thread_id;
        answered.workspace_id = action.workspace_id;
        answered.request_id = request.id;
        answered.detail = nlohmann::json{{"decision", enum_name(decision)},
                                         {"scopes", scope_names(request.decision.scopes)},
                                         {"mode", enum_name(request.permission_mode)},
                                         {"summary", sanitize_summary(action.summary, kSummaryLimit)}};
        ZEP_TRY(insert_audit(conn, answered));

        const auto correlation =
            approval_correlation(action.workspace_id, action.thread_id, action.provider_id, request.id);
        // The approved event carries the decision, so listeners can tell a single approval from a
        // lasting one; a denial has no variants. The source is the interface, whereas the event
        // for opening a request names the core.
        core::events::NewEvent event =
            deny ? core::events::NewEvent{correlation, core::events::ApprovalDenied{request.id, action.thread_id},
                                          core::events::EventSource::Ui}
                 : core::events::NewEvent{correlation,
                                          core::events::ApprovalApproved{request.id, action.thread_id, decision},
                                          core::events::EventSource::Ui};
        // Read again so the returned view shows the new status and the recorded decision. It comes
        // before the append, so a row that is gone ends the call without adding the event.
        auto after = ZEP_TRY(approval_by_id(conn, request.id));
        if (!after) return core::fail(ZepError(ErrorKind::Internal, "approval_missing", "The request disappeared."));
        ZEP_TRY(batch.append(std::move(event)));
        return std::move(after->view);
      });
}

}  // namespace zephalt::permissions
