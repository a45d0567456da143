/*
 * Holds the SQL for approvals, grants, audit entries and settings, together with the cleaning of
 * text that may carry secrets or control characters. The database functions run on the caller's
 * connection and open no transaction themselves, so a caller whose changes must land together
 * wraps them in one. Approvals are closed by updates that test for the pending status:
 * resolve_approval() records a user's answer, while expire_pending() closes rows for the system
 * and audit_expired() then documents each of them. Rows are first read as raw text, and their JSON
 * and enum names are parsed in a second step.
 */
#include "zephalt/permissions/store.hpp"

#include <algorithm>

#include "text.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/payload.hpp"
#include "zephalt/permissions/command/analyze.hpp"

namespace zephalt::permissions {
namespace {

constexpr std::string_view kStoreTarget = "zephalt_permissions::store";
// load_settings() and save_settings() share this key. Changing it would orphan the saved row, and
// loading would then return the defaults.
constexpr std::string_view kSettingsKey = "defaults";

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "<U+";
  std::string digits;
  // Builds the digits from the lowest nibble up, padding to at least four: 0x1B gives "B", "1B",
  // "01B" and "001B", so the output is <U+001B>. Larger code points get as many digits as they
  // need, so 0xE0001 becomes <U+E0001>.
  for (char32_t v = cp; v != 0 || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
  out += digits;
  out += '>';
}

// Drops an opened "-----BEGIN" block whose END line was cut off, so no part of a key survives a cut.
void drop_unfinished_block(std::string& text) {
  // A cut removes the tail, so the block it broke is the last one opened; searching from the end
  // finds it and leaves earlier, complete blocks alone.
  const std::size_t begin = text.rfind("-----BEGIN");
  if (begin == std::string::npos) return;
  if (text.find("-----END", begin) != std::string::npos) return;
  text.erase(begin);
}

// `text` with invalid bytes as U+FFFD and every other character as `change` writes it to the
// output; a character for which it returns false stays as it is.
template <typename Change>
std::string rewrite_chars(std::string_view text, Change change) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    // Printable ASCII is never changed: a run of it is copied whole, without a call per character.
    while (pos < text.size() && text[pos] >= 0x20 && text[pos] < 0x7F) ++pos;
    if (pos > at) {
      out.append(text.substr(at, pos - at));
      continue;
    }
    // Moves pos past the sequence it read, so at..pos spans the original bytes that are copied
    // when the character stays.
    const char32_t cp = detail::decode_utf8(text, pos);
    if (cp == detail::kInvalidCodePoint) {
      out += "\uFFFD";
    } else if (!change(out, cp)) {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

// Invalid bytes become U+FFFD and control characters spaces; invisible characters become
// visible escapes when asked.
std::string spaced_controls(std::string_view text, bool escape_invisible) {
  // The control test comes first, so a character that counts as both control and invisible becomes
  // a space and not an escape.
  return rewrite_chars(text, [escape_invisible](std::string& out, char32_t cp) {
    if (core::is_control_char(cp)) {
      out += ' ';
    } else if (escape_invisible && core::is_invisible_char(cp)) {
      append_escape(out, cp);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

// Control characters are kept visible as escapes here, where sanitize_summary() turns them into
// spaces. Redaction runs last, so it sees the text in the form that is returned.
std::string clean_agent_text(std::string_view text) {
  return core::redact(rewrite_chars(text, [](std::string& out, char32_t cp) {
    if (!core::is_control_char(cp) && !core::is_invisible_char(cp)) return false;
    append_escape(out, cp);
    return true;
  }));
}

std::string sanitize_summary(std::string_view text, std::size_t limit) {
  // Control characters become spaces and invisible ones visible escapes; secrets are redacted
  // before the cut so a cut can't shorten a secret below what redaction recognises, and again
  // after it.
  std::string cut(detail::first_chars(core::redact(spaced_controls(text, true)), limit));
  // Must come before the last redaction: a block without its END line is erased from its opening
  // marker on, so "note -----BEGIN X" leaves "note ". The limit isn't applied again afterwards.
  drop_unfinished_block(cut);
  return core::redact(std::move(cut));
}

// Works on a copy, so the caller's action keeps its original text. Just the summary and the text
// fields of the action variant are cleaned; ids are copied unchanged. Invisible characters stay as
// they are, because spaced_controls() is called without escaping.
NormalizedAction redacted_action(const NormalizedAction& action) {
  const auto clean = [](std::string& text) { text = core::redact(spaced_controls(text, false)); };
  const auto clean_optional = [&](std::optional<std::string>& text) {
    if (text) clean(*text);
  };
  NormalizedAction copy = action;
  clean(copy.summary);
  std::visit(
      [&](auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, FileReadAction> || std::is_same_v<T, FileWriteAction> ||
                      std::is_same_v<T, FileDeleteAction>) {
          clean(kind.path);
        } else if constexpr (std::is_same_v<T, CommandAction>) {
          clean(kind.command);
          for (std::string& word : kind.argv) clean(word);
          clean(kind.cwd);
        } else if constexpr (std::is_same_v<T, PackageInstallAction>) {
          clean(kind.manager);
          for (std::string& package : kind.packages) clean(package);
        } else if constexpr (std::is_same_v<T, GitAction>) {
          clean_optional(kind.remote);
        } else if constexpr (std::is_same_v<T, NetworkAction>) {
          clean(kind.host);
          clean_optional(kind.url);
        } else if constexpr (std::is_same_v<T, BrowserAction>) {
          clean(kind.action);
          clean_optional(kind.url);
        } else if constexpr (std::is_same_v<T, DeployAction>) {
          clean(kind.target);
        } else {
          clean(kind.tool);
          clean(kind.input_summary);
        }
      },
      copy.action);
  return copy;
}

// Reads by position, so the indexes 0 to 13 must follow the order of kApprovalColumns; a column
// added or moved there has to be changed here too. JSON and enum columns stay as text, which
// approval_view() parses later.
core::Result<ApprovalRecord> approval_from_row(const core::Row& row) {
  ApprovalRecord r;
  r.id = ZEP_TRY(row.text(0));
  r.request = ZEP_TRY(row.text(1));
  r.decision = ZEP_TRY(row.text(2));
  r.permission_mode = ZEP_TRY(row.text(3));
  r.status = ZEP_TRY(row.text(4));
  r.resolved_decision = ZEP_TRY(row.optional_text(5));
  r.resolved_at = ZEP_TRY(row.optional_text(6));
  r.allowed_decisions = ZEP_TRY(row.text(7));
  r.grant_coverage = ZEP_TRY(row.text(8));
  r.context = ZEP_TRY(row.optional_text(9));
  r.created_at = ZEP_TRY(row.text(10));
  r.expire_reason = ZEP_TRY(row.optional_text(11));
  r.fingerprint = ZEP_TRY(row.text(12));
  r.grant_matcher = ZEP_TRY(row.optional_text(13));
  return r;
}

// Parses the raw record into typed values. The first column that doesn't parse fails the whole
// view, so a caller never gets a half-filled approval. The fingerprint and the grant matcher are
// kept beside the view, not in it.
core::Result<StoredApproval> approval_view(const ApprovalRecord& record) {
  StoredApproval stored;
  ApprovalView& view = stored.view;
  view.id = record.id;
  view.action = ZEP_TRY(from_json<NormalizedAction>(record.request));
  view.decision = ZEP_TRY(from_json<PolicyDecision>(record.decision));
  view.permission_mode = ZEP_TRY(name_from_column<PermissionMode>(record.permission_mode));
  view.status = ZEP_TRY(name_from_column<ApprovalStatus>(record.status));
  if (record.resolved_decision) {
    view.resolved_decision = ZEP_TRY(name_from_column<ApprovalDecision>(*record.resolved_decision));
  }
  view.resolved_at = record.resolved_at;
  view.allowed_decisions = ZEP_TRY(from_json<std::vector<ApprovalDecision>>(record.allowed_decisions));
  view.grant_coverage = record.grant_coverage;
  if (record.context) view.context = ZEP_TRY(from_json<ApprovalContext>(*record.context));
  view.created_at = record.created_at;
  view.expire_reason = record.expire_reason;
  stored.fingerprint = record.fingerprint;
  stored.grant_matcher = record.grant_matcher;
  return stored;
}

core::Result<std::optional<StoredApproval>> approval_by_id(core::Connection& conn, std::string_view request_id) {
  static const std::string kSql = "SELECT " + std::string(kApprovalColumns) + " FROM approvals WHERE id = ?1";
  // A missing row gives an empty optional, while a failed query or an unreadable column gives an
  // error, so callers can tell the two apart.
  auto record = ZEP_TRY(conn.query_optional(kSql, {request_id}, approval_from_row));
  if (!record) return std::optional<StoredApproval>();
  return std::optional<StoredApproval>(ZEP_TRY(approval_view(*record)));
}

// Call it inside a transaction: the rows are selected first and updated afterwards, and a row
// resolved in between would keep its new status yet still be in the returned list.
core::Result<std::vector<ExpiredApproval>> expire_pending(core::Connection& conn,
                                                          std::optional<std::string_view> thread_id,
                                                          std::optional<std::string_view> action_id,
                                                          ExpireReason reason) {
  // An empty filter binds as NULL and switches its condition off. With thread "t1" and no action,
  // all pending rows of t1 match; with neither, all pending rows do. COALESCE turns missing ids
  // into empty strings, since the row reader asks for plain text.
  auto expired = ZEP_TRY(conn.query_all(
      "SELECT id, COALESCE(thread_id, ''), COALESCE(workspace_id, ''), COALESCE(provider_id, '') FROM approvals "
      "WHERE status = 'pending' AND (?1 IS NULL OR thread_id = ?1) AND (?2 IS NULL OR action_id = ?2)",
      {thread_id, action_id}, [](const core::Row& row) -> core::Result<ExpiredApproval> {
        return ExpiredApproval{ZEP_TRY(row.text(0)), ZEP_TRY(row.text(1)), ZEP_TRY(row.text(2)), ZEP_TRY(row.text(3))};
      }));
  // Taken once, so rows expired together share the same resolved_at.
  const std::string now = core::now_timestamp();
  for (const ExpiredApproval& row : expired) {
    ZEP_TRY(conn.execute(
        "UPDATE approvals SET status = 'expired', resolved_at = ?2, resolved_by = 'system', expire_reason = ?3 "
        "WHERE id = ?1 AND status = 'pending'",
        {row.id, now, enum_name(reason)}));
  }
  return expired;
}

core::events::EventCorrelation approval_correlation(std::string_view workspace_id, std::string_view thread_id,
                                                    std::string_view provider_id, std::string_view request_id) {
  core::events::EventCorrelation correlation;
  correlation.workspace_id = std::string(workspace_id);
  correlation.thread_id = std::string(thread_id);
  correlation.provider_id = std::string(provider_id);
  correlation.request_id = std::string(request_id);
  return correlation;
}

core::Status insert_audit(core::Connection& conn, const AuditEntry& entry) {
  std::string detail;
  try {
    // A plain json object keeps its keys in ascending byte order.
    detail = entry.detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::ZepError::serialization(core::JsonError(e.what())));
  }
  ZEP_TRY(conn.execute(
      "INSERT INTO permission_audit (id, occurred_at, kind, actor, thread_id, workspace_id, request_id, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {core::new_id(), core::now_timestamp(), enum_name(entry.kind), enum_name(entry.actor), entry.thread_id,
       entry.workspace_id, entry.request_id, detail}));
  return {};
}

// Writes the audit row but only returns the event; the caller must append it. Run this on the
// connection of the same transaction as expire_pending(), so that status, audit entry and event
// are stored together or not at all.
core::Result<core::events::NewEvent> audit_expired(core::Connection& conn, const ExpiredApproval& expired,
                                                   ExpireReason reason) {
  AuditEntry entry;
  entry.kind = AuditKind::ApprovalExpired;
  entry.actor = AuditActor::System;
  entry.thread_id = expired.thread_id;
  entry.workspace_id = expired.workspace_id;
  entry.request_id = expired.id;
  entry.detail = nlohmann::json{{"reason", enum_name(reason)}};
  ZEP_TRY(insert_audit(conn, entry));
  return core::events::NewEvent{
      approval_correlation(expired.workspace_id, expired.thread_id, expired.provider_id, expired.id),
      core::events::ApprovalExpired{expired.id, expired.thread_id}, core::events::EventSource::Core};
}

core::Result<bool> resolve_approval(core::Connection& conn, std::string_view request_id, ApprovalStatus status,
                                    ApprovalDecision decision) {
  const std::int64_t changed = ZEP_TRY(
      conn.execute("UPDATE approvals SET status = ?2, resolved_decision = ?3, resolved_at = ?4, resolved_by = 'user' "
                   "WHERE id = ?1 AND status = 'pending'",
                   {request_id, enum_name(status), enum_name(decision), core::now_timestamp()}));
  // False means that no pending approval had this id: it is unknown, already answered or expired.
  // The status test sits in the UPDATE itself, so no separate read can go stale between check and
  // write.
  return changed == 1;
}

// revoked_at isn't written here, and load_live_grants() accepts a grant only while that column is
// NULL. The scopes are stored as JSON and parsed again on load, so both sides must agree on the
// format.
core::Status insert_grant(core::Connection& conn, const PermissionGrant& grant, std::string_view source_request_id) {
  const std::string scopes = to_json(grant.scopes);
  ZEP_TRY(
      conn.execute("INSERT INTO permission_grants (id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, "
                   "source_request_id, created_at, expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   {grant.id, enum_name(grant.kind), grant.thread_id, grant.workspace_id, scopes, grant.fingerprint,
                    grant.matcher, source_request_id, core::now_timestamp(), grant.expires_at_ms}));
  return {};
}

core::Result<std::vector<PermissionGrant>> load_live_grants(core::Connection& conn, std::string_view thread_id,
                                                            std::string_view workspace_id, std::int64_t now_ms) {
  // Three index-backed parts, so grants of other threads and workspaces are never read.
  static constexpr std::string_view kSql =
      "SELECT id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, expires_at_ms "
      "FROM permission_grants INDEXED BY permission_grants_thread_idx "
      "WHERE revoked_at IS NULL AND kind = 'thread' AND thread_id = ?1 "
      "AND workspace_id = ?2 AND (expires_at_ms IS NULL OR expires_at_ms > ?3) "
      "UNION ALL "
      "SELECT id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, expires_at_ms "
      "FROM permission_grants INDEXED BY permission_grants_kind_idx "
      "WHERE revoked_at IS NULL AND kind = 'workspace' AND workspace_id = ?2 "
      "AND (expires_at_ms IS NULL OR expires_at_ms > ?3) "
      "UNION ALL "
      "SELECT id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, expires_at_ms "
      "FROM permission_grants INDEXED BY permission_grants_kind_idx WHERE revoked_at IS NULL AND kind = 'rule' "
      "AND (expires_at_ms IS NULL OR expires_at_ms > ?3)";
  // Keeps kind and scopes as text, so the query callback just copies columns and the parsing
  // happens in the loop below.
  struct RawGrant {
    std::string id, kind;
    std::optional<std::string> thread_id, workspace_id;
    std::string scopes, fingerprint;
    std::optional<std::string> matcher;
    std::optional<std::int64_t> expires_at_ms;
  };
  auto rows = ZEP_TRY(
      conn.query_all(kSql, {thread_id, workspace_id, now_ms}, [](const core::Row& row) -> core::Result<RawGrant> {
        return RawGrant{ZEP_TRY(row.text(0)),          ZEP_TRY(row.text(1)),          ZEP_TRY(row.optional_text(2)),
                        ZEP_TRY(row.optional_text(3)), ZEP_TRY(row.text(4)),          ZEP_TRY(row.text(5)),
                        ZEP_TRY(row.optional_text(6)), ZEP_TRY(row.optional_int64(7))};
      }));
  std::vector<PermissionGrant> grants;
  grants.reserve(rows.size());
  for (RawGrant& raw : rows) {
    auto kind = enum_from_name<GrantKind>(raw.kind);
    if (!kind) continue;
    // One grant that does not read fails the whole load: a store that can't be trusted row by row
    // gives no grants at all.
    auto scopes = from_json<std::vector<Scope>>(raw.scopes);
    if (!scopes) return core::fail(std::move(scopes).error());
    grants.push_back(PermissionGrant{std::move(raw.id), *kind, std::move(raw.thread_id), std::move(raw.workspace_id),
                                     std::move(*scopes), std::move(raw.fingerprint), std::move(raw.matcher),
                                     raw.expires_at_ms});
  }
  return grants;
}

core::Result<PermissionSettings> load_settings(core::Connection& conn) {
  auto value = ZEP_TRY(conn.query_optional("SELECT value FROM permission_settings WHERE key = ?1", {kSettingsKey},
                                           [](const core::Row& row) { return row.text(0); }));
  // A store without saved settings is normal and gives the defaults silently. A value that doesn't
  // parse also gives the defaults, but with a warning, while a failed query is returned as an
  // error.
  if (!value) return PermissionSettings{};
  auto settings = from_json<PermissionSettings>(*value);
  if (!settings) {
    const auto* cause = settings.error().cause();
    core::log::warn(kStoreTarget, "permissions.settings_invalid",
                    {{"error", cause ? cause->display() : settings.error().full_text()}});
    return PermissionSettings{};
  }
  return *settings;
}

// Replaces the whole stored object, so a caller changing one field must pass the others along too.
// The upsert relies on a unique constraint on key, which keeps the settings in a single row.
core::Status save_settings(core::Connection& conn, const PermissionSettings& settings) {
  ZEP_TRY(
      conn.execute("INSERT INTO permission_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                   {kSettingsKey, to_json(settings), core::now_timestamp()}));
  return {};
}

}  // namespace zephalt::permissions
