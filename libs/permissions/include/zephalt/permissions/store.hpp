#pragma once
// The permission tables: reading a stored request, expiring pending requests, writing audit
// entries, resolving a request, inserting a grant, loading the live grants of an action, and the
// permission preferences. Every operation runs on a connection the caller has locked and, for
// writes, inside the caller's transaction; none of them commits, publishes or takes a lock.
// Nothing here replaces or upserts a row of approvals, permission_grants or permission_audit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/permissions/approvals.hpp"
#include "zephalt/permissions/matching.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

enum class ActionOrigin : std::uint8_t {
  User,
  System,
  Thread,
  Tobrenix,
  Agent,
  Delegation,
  Automation,
  Doctor,
  Continuity,
  Utility,
  Remote,
};
enum class ExpireReason : std::uint8_t { ThreadStopped, Superseded, ModeChanged, ProcessRestarted, AnsweredInProvider };
enum class AuditActor : std::uint8_t { User, System, Agent, Tobrenix, Automation };
enum class AuditKind : std::uint8_t {
  ApprovalRequested,
  ApprovalApproved,
  ApprovalDenied,
  ApprovalExpired,
  GrantCreated,
  GrantRevoked,
  PermissionModeChanged,
  PermissionDefaultModeChanged,
  PermissionBypassEnabled,
  PermissionBypassRefused,
  TrustActionBlocked,
  TrustCeilingApplied,
  TrustInvariantEnforced,
  GrantCeilingClamped,
};

}  // namespace zephalt::permissions

namespace zephalt::core {
ZEP_ENUM_NAMES(permissions::ActionOrigin, "user", "system", "thread", "tobrenix", "agent", "delegation", "automation",
               "doctor", "continuity", "utility", "remote");
ZEP_ENUM_NAMES(permissions::ExpireReason, "thread_stopped", "superseded", "mode_changed", "process_restarted",
               "answered_in_provider");
ZEP_ENUM_NAMES(permissions::AuditActor, "user", "system", "agent", "tobrenix", "automation");
ZEP_ENUM_NAMES(permissions::AuditKind, "approval.requested", "approval.approved", "approval.denied", "approval.expired",
               "grant.created", "grant.revoked", "permission.mode_changed", "permission.default_mode_changed",
               "permission.bypass_enabled", "permission.bypass_refused", "trust.action_blocked",
               "trust.ceiling_applied", "trust.invariant_enforced", "grant.ceiling_clamped");
}  // namespace zephalt::core

namespace zephalt::permissions {

// One audit row to be written; its id and time are assigned when it is written. The detail is
// written with its keys in ascending byte order.
struct AuditEntry {
  AuditKind kind = AuditKind::ApprovalRequested;
  AuditActor actor = AuditActor::System;
  std::optional<std::string_view> thread_id;
  std::optional<std::string_view> workspace_id;
  std::optional<std::string_view> request_id;
  nlohmann::json detail = nlohmann::json::object();
};

// A request that expire_pending moved to expired; an id that was null in the row is empty.
struct ExpiredApproval {
  std::string id;
  std::string thread_id;
  std::string workspace_id;
  std::string provider_id;
  bool operator==(const ExpiredApproval&) const = default;
};

// The raw texts of one stored request, by the shared column list.
struct ApprovalRecord {
  std::string id;
  std::string request;
  std::string decision;
  std::string permission_mode;
  std::string status;
  std::optional<std::string> resolved_decision;
  std::optional<std::string> resolved_at;
  std::string allowed_decisions;
  std::string grant_coverage;
  std::optional<std::string> context;
  std::string created_at;
  std::optional<std::string> expire_reason;
  std::string fingerprint;
  std::optional<std::string> grant_matcher;
};

// The fourteen columns every read of approval rows selects, in this order.
inline constexpr std::string_view kApprovalColumns =
    "id, request, decision, permission_mode, status, resolved_decision, resolved_at, "
    "allowed_decisions, grant_coverage, context, created_at, expire_reason, fingerprint, grant_matcher";

[[nodiscard]] core::Result<ApprovalRecord> approval_from_row(const core::Row& row);
// Decodes a stored record into its view with the fingerprint and grant matcher.
[[nodiscard]] core::Result<StoredApproval> approval_view(const ApprovalRecord& record);
[[nodiscard]] core::Result<std::optional<StoredApproval>> approval_by_id(core::Connection& conn,
                                                                         std::string_view request_id);
// Expires the pending requests of a thread and/or an agent action (every pending request when both
// are absent) and answers them in the order expired.
[[nodiscard]] core::Result<std::vector<ExpiredApproval>> expire_pending(core::Connection& conn,
                                                                        std::optional<std::string_view> thread_id,
                                                                        std::optional<std::string_view> action_id,
                                                                        ExpireReason reason);
// Writes the "approval.expired" audit entry and answers the event for the caller to append.
[[nodiscard]] core::Result<core::events::NewEvent> audit_expired(core::Connection& conn, const ExpiredApproval& expired,
                                                                 ExpireReason reason);
[[nodiscard]] core::Status insert_audit(core::Connection& conn, const AuditEntry& entry);
[[nodiscard]] core::events::EventCorrelation approval_correlation(std::string_view workspace_id,
                                                                  std::string_view thread_id,
                                                                  std::string_view provider_id,
                                                                  std::string_view request_id);
// True when the request was still pending and is now resolved by the user.
[[nodiscard]] core::Result<bool> resolve_approval(core::Connection& conn, std::string_view request_id,
                                                  ApprovalStatus status, ApprovalDecision decision);
[[nodiscard]] core::Status insert_grant(core::Connection& conn, const PermissionGrant& grant,
                                        std::string_view source_request_id);
// The grants that can apply to an action of this thread and workspace at `now_ms`: the live thread
// grants of the thread in the workspace, the live workspace grants of the workspace and every live
// rule grant. A row of an unknown kind is skipped; a row whose scopes do not read fails the whole
// load (Internal "serialization_failed").
[[nodiscard]] core::Result<std::vector<PermissionGrant>> load_live_grants(core::Connection& conn,
                                                                          std::string_view thread_id,
                                                                          std::string_view workspace_id,
                                                                          std::int64_t now_ms);
// The stored preferences; defaults (approve, no profile) when there is no row or it does not read.
[[nodiscard]] core::Result<PermissionSettings> load_settings(core::Connection& conn);
[[nodiscard]] core::Status save_settings(core::Connection& conn, const PermissionSettings& settings);

// Agent-derived text (a reason, a shown path) made safe to store and show: control, invisible and
// direction-changing characters are shown as visible escapes ("<U+202E>") and secrets redacted.
[[nodiscard]] std::string clean_agent_text(std::string_view text);

// The copy of an action that is stored and shown: every text of the action and its summary with
// control characters replaced by spaces and secrets redacted. Identifiers are kept as they are.
[[nodiscard]] NormalizedAction redacted_action(const NormalizedAction& action);

// An agent-supplied text made safe to store and show: control characters become spaces, invisible
// and direction-changing characters are shown as escapes, secrets are redacted, and the result is
// at most `limit` characters (an unfinished secret block at the cut is removed).
[[nodiscard]] std::string sanitize_summary(std::string_view text, std::size_t limit);

}  // namespace zephalt::permissions
