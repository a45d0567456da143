/*
 * Turns thread rows into records, and records into views, JSON and event data. A row is read by
 * column position, so kRecordSelect and record_from_row form a pair that must change together.
 * load_thread_row joins the two for a single thread, and ThreadView::from_record then shapes the
 * record for to_json.
 */
#include "zephalt/threads/records.hpp"

#include <limits>

namespace zephalt::threads {

using core::Result;
using core::Row;

// Columns are numbered from 0: id is 0, error_message is 18, and the two counts are 19 and 20. A
// column added in the middle shifts every index after it in record_from_row. Only assistant
// messages past last_read_seq count as unread. There is no WHERE clause, so the caller appends its
// own.
const std::string_view kRecordSelect =
    "SELECT t.id, t.name, t.provider_id, t.provider_name, t.model, t.account_label, t.workspace_id, "
    "t.workspace_name, t.cwd, t.permission_mode, t.status, t.current_activity, t.provider_session_id, "
    "t.created_at, t.last_activity_at, t.pending_approvals, t.archived_at, t.error_code, t.error_message, "
    "(SELECT COUNT(*) FROM thread_messages m WHERE m.thread_id = t.id AND m.role = 'assistant' "
    "AND m.seq > t.last_read_seq), "
    "(SELECT COUNT(*) FROM thread_files f WHERE f.thread_id = t.id) "
    "FROM threads t";

// The status value is the index into the table, so the names must stand in the enum's order: value
// 8 gives "Idle". A new status needs its name at the matching place.
std::string_view status_variant_name(ThreadStatus status) noexcept {
  static constexpr std::array<std::string_view, 18> kNames{
      "Starting", "Active",    "Thinking", "RunningTool",          "RunningCommand", "Editing",
      "Testing",  "Reviewing", "Idle",     "WaitingForPermission", "WaitingForUser", "WaitingForDependency",
      "Paused",   "Completed", "Failed",   "Interrupted",          "Recovering",     "Offline"};
  const auto index = static_cast<std::size_t>(status);
  // A value outside the table gives an empty view; a negative one becomes a huge index in the cast
  // and ends up here too.
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

namespace {

// Enums are stored by name. A name the enum doesn't know is a database error that gives the
// column's position, not a default value.
template <typename E>
Result<E> enum_column(const Row& row, int column) {
  const std::string text = ZEP_TRY(row.text(column));
  if (auto value = core::enum_from_name<E>(text)) return *value;
  return core::fail(core::database_error("Unknown value in column " + std::to_string(column)));
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

Result<std::uint32_t> count_column(const Row& row, int column) {
  const std::int64_t value = ZEP_TRY(row.int64(column));
  // Checked before the cast, which would otherwise wrap: 4294967296 would turn into 0.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return core::fail(core::database_error("Count out of range in column " + std::to_string(column)));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Expects the column order of kRecordSelect.
Result<ThreadRecord> record_from_row(const Row& row) {
  ThreadRecord r;
  r.id = ZEP_TRY(row.text(0));
  r.name = ZEP_TRY(row.text(1));
  r.provider_id = ZEP_TRY(row.text(2));
  r.provider_name = ZEP_TRY(row.text(3));
  r.model = ZEP_TRY(row.optional_text(4));
  r.account_label = ZEP_TRY(row.optional_text(5));
  r.workspace_id = ZEP_TRY(row.text(6));
  r.workspace_name = ZEP_TRY(row.text(7));
  r.cwd = ZEP_TRY(row.text(8));
  r.permission_mode = ZEP_TRY(enum_column<PermissionMode>(row, 9));
  r.status = ZEP_TRY(enum_column<ThreadStatus>(row, 10));
  r.current_activity = ZEP_TRY(row.optional_text(11));
  r.provider_session_id = ZEP_TRY(row.optional_text(12));
  r.created_at = ZEP_TRY(row.text(13));
  r.last_activity_at = ZEP_TRY(row.text(14));
  r.pending_approvals = ZEP_TRY(count_column(row, 15));
  r.archived_at = ZEP_TRY(row.optional_text(16));
  r.error_code = ZEP_TRY(row.optional_text(17));
  r.error_message = ZEP_TRY(row.optional_text(18));
  r.unread_messages = ZEP_TRY(count_column(row, 19));
  r.files_changed = ZEP_TRY(count_column(row, 20));
  return r;
}

Result<ThreadRecord> load_thread_row(core::Connection& conn, std::string_view thread_id) {
  // Built once, on the first call, and shared by later ones.
  static const std::string kSql = std::string(kRecordSelect) + " WHERE t.id = ?1";
  auto record = ZEP_TRY(conn.query_optional(kSql, {thread_id}, record_from_row));
  // A query without a row is not a database error, so the missing thread is reported here.
  if (!record) return core::fail(thread_not_found_error());
  return std::move(*record);
}

ThreadView ThreadView::from_record(const ThreadRecord& record, std::string provider_name, std::string workspace_name) {
  ThreadView v;
  // Fills only the ThreadFields part of the view; a field outside it needs a line of its own
  // below.
  static_cast<ThreadFields&>(v) = record;
  // Set after the copy above, so the caller's names stand in the view and not those stored in the
  // record.
  v.provider_name = std::move(provider_name);
  v.workspace_name = std::move(workspace_name);
  v.status = record.status;
  v.current_activity = record.current_activity;
  v.last_activity_at = record.last_activity_at;
  v.pending_approvals = record.pending_approvals;
  v.unread_messages = record.unread_messages;
  v.files_changed = record.files_changed;
  v.error_code = record.error_code;
  v.error_message = record.error_message;
  return v;
}

// Keys come out in the order they are set here. Absent values are written as null and not left
// out, so the object has the same keys for every thread.
nlohmann::ordered_json ThreadView::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["providerId"] = provider_id;
  j["providerName"] = provider_name;
  j["model"] = text_or_null(model);
  j["accountLabel"] = text_or_null(account_label);
  j["workspaceId"] = workspace_id;
  j["workspaceName"] = workspace_name;
  j["permissionMode"] = core::enum_name(permission_mode);
  j["status"] = core::enum_name(status);
  j["currentActivity"] = text_or_null(current_activity);
  j["createdAt"] = created_at;
  j["lastActivityAt"] = last_activity_at;
  j["pendingApprovals"] = pending_approvals;
  j["unreadMessages"] = unread_messages;
  // Null means the count isn't known; a known count of zero is written as 0.
  j["filesChanged"] = files_changed ? nlohmann::ordered_json(*files_changed) : nlohmann::ordered_json(nullptr);
  j["branch"] = nullptr;
  // An error needs both its code and its message; with just one of them the field is null.
  if (error_code && error_message) {
    j["error"] = nlohmann::ordered_json{{"code", *error_code}, {"message", *error_message}};
  } else {
    j["error"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json MessageRecord::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = seq;
  j["id"] = id;
  j["threadId"] = thread_id;
  j["role"] = core::enum_name(role);
  j["content"] = content;
  j["createdAt"] = created_at;
  return j;
}

// The result summary and the start and completion times are null for a call that has none yet.
nlohmann::ordered_json ToolCallRecord::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = seq;
  j["id"] = id;
  j["threadId"] = thread_id;
  j["tool"] = tool;
  j["summary"] = summary;
  j["status"] = core::enum_name(status);
  j["resultSummary"] = text_or_null(result_summary);
  j["requestedAt"] = requested_at;
  j["startedAt"] = text_or_null(started_at);
  j["completedAt"] = text_or_null(completed_at);
  return j;
}

// status_change_events takes the thread id for its payload from this correlation, so it has to be
// set here.
core::events::EventCorrelation thread_event_context(const ThreadRecord& record) {
  core::events::EventCorrelation c;
  c.thread_id = record.id;
  c.workspace_id = record.workspace_id;
  c.provider_id = record.provider_id;
  return c;
}

core::events::NewEvent thread_new_event(core::events::EventCorrelation correlation, core::events::EventSource source,
                                        core::events::EventPayload payload) {
  // The fields of NewEvent run correlation, payload, source, which differs from this function's
  // parameter order.
  return core::events::NewEvent{std::move(correlation), std::move(payload), source};
}

// Shared by load_thread_row and read_thread_status, so a missing thread gives the same code from
// both.
core::ZepError thread_not_found_error() {
  return core::ZepError(core::ErrorKind::Validation, "thread_not_found",
                        "That thread doesn't exist. It may have been removed.");
}

}  // namespace zephalt::threads
