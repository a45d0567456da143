/*
 * Reads and updates the rows of threads, messages and tool calls on a connection the caller passes
 * in. No function here begins a transaction, so a caller that needs several changes to take effect
 * together must provide one. set_thread_status hands back the status it replaced, which can go to
 * status_change_events to build the event for the change. Pages are picked from the newest row
 * back but returned oldest first.
 */
#include "zephalt/threads/rows.hpp"

#include <algorithm>
#include <limits>

#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads {

namespace {

// Columns are read by position in the order that read_message_page selects them; change both
// together.
core::Result<MessageRecord> message_from_row(const core::Row& row) {
  MessageRecord m;
  m.seq = ZEP_TRY(row.int64(0));
  m.id = ZEP_TRY(row.text(1));
  m.thread_id = ZEP_TRY(row.text(2));
  const std::string role = ZEP_TRY(row.text(3));
  auto parsed = core::enum_from_name<MessageRole>(role);
  if (!parsed) return core::fail(core::database_error("Unknown message role"));
  m.role = *parsed;
  m.content = ZEP_TRY(row.text(4));
  m.created_at = ZEP_TRY(row.text(5));
  return m;
}

// Follows the column order of the query in read_tool_call_page.
core::Result<ToolCallRecord> tool_call_from_row(const core::Row& row) {
  ToolCallRecord t;
  t.seq = ZEP_TRY(row.int64(0));
  t.id = ZEP_TRY(row.text(1));
  t.thread_id = ZEP_TRY(row.text(2));
  t.tool = ZEP_TRY(row.text(3));
  t.summary = ZEP_TRY(row.text(4));
  const std::string status = ZEP_TRY(row.text(5));
  auto parsed = core::enum_from_name<ToolCallStatus>(status);
  if (!parsed) return core::fail(core::database_error("Unknown tool call status"));
  t.status = *parsed;
  t.result_summary = ZEP_TRY(row.optional_text(6));
  t.requested_at = ZEP_TRY(row.text(7));
  t.started_at = ZEP_TRY(row.optional_text(8));
  t.completed_at = ZEP_TRY(row.optional_text(9));
  return t;
}

// The record order of a page cursor (a row id of the thread), none without a cursor; a cursor that
// names no row of this thread is refused with the given message.
core::Result<std::optional<std::int64_t>> cursor_seq(core::Connection& conn, std::string_view query,
                                                     std::string_view thread_id, std::optional<std::string_view> cursor,
                                                     std::string_view invalid_message) {
  // The empty value reaches the page query as NULL, which switches its seq filter off, so the page
  // starts at the newest row.
  if (!cursor) return std::optional<std::int64_t>{};
  auto seq =
      ZEP_TRY(conn.query_optional(query, {*cursor, thread_id}, [](const core::Row& row) { return row.int64(0); }));
  if (!seq)
    return core::fail(core::ZepError(core::ErrorKind::Validation, "invalid_cursor", std::string(invalid_message)));
  return seq;
}

}  // namespace

// Tells two failures apart: no such row is a validation error the user can be shown, while a
// stored name the enum doesn't know is a database error.
core::Result<ThreadStatus> read_thread_status(core::Connection& conn, std::string_view thread_id) {
  auto text = ZEP_TRY(conn.query_optional("SELECT status FROM threads WHERE id = ?1", {thread_id},
                                          [](const core::Row& row) { return row.text(0); }));
  if (!text) return core::fail(thread_not_found_error());
  if (auto status = core::enum_from_name<ThreadStatus>(*text)) return *status;
  return core::fail(core::database_error("Unknown thread status"));
}

core::Result<ThreadStatus> set_thread_status(core::Connection& conn, std::string_view thread_id, ThreadStatus status,
                                             std::optional<std::string_view> activity, std::string_view now) {
  // Has to come before the update, which overwrites the old status. It also refuses an unknown
  // thread, for which the update would just match no row.
  const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, thread_id));
  // An activity of nullopt clears current_activity.
  ZEP_TRY(conn.execute("UPDATE threads SET status = ?2, current_activity = ?3, last_activity_at = ?4 WHERE id = ?1",
                       {thread_id, core::enum_name(status), activity, now}));
  return previous;
}

// IS NOT treats NULL as a value that can be compared: NULL against NULL gives 0 and NULL against
// "Editing" gives 1. A plain != would give NULL in both cases.
core::Result<bool> activity_differs(core::Connection& conn, std::string_view thread_id,
                                    std::optional<std::string_view> activity) {
  const auto differs =
      ZEP_TRY(conn.query_optional("SELECT current_activity IS NOT ?2 FROM threads WHERE id = ?1", {thread_id, activity},
                                  [](const core::Row& row) { return row.int64(0); }));
  // A thread that doesn't exist counts as not differing.
  return differs.value_or(0) != 0;
}

// Leaves the status alone. The activity is always a text here; clearing it goes through
// set_thread_status.
core::Status set_thread_activity(core::Connection& conn, std::string_view thread_id, std::string_view activity,
                                 std::string_view now) {
  ZEP_TRY(conn.execute("UPDATE threads SET current_activity = ?2, last_activity_at = ?3 WHERE id = ?1",
                       {thread_id, activity, now}));
  return {};
}

core::Status set_pending_approvals(core::Connection& conn, std::string_view thread_id, std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The column is a signed 64-bit number, so a larger count is capped first; the cast alone would
  // make 2^63 negative.
  const auto stored = static_cast<std::int64_t>(count > kMax ? kMax : count);
  ZEP_TRY(conn.execute("UPDATE threads SET pending_approvals = ?2 WHERE id = ?1", {thread_id, stored}));
  return {};
}

// Only calls still requested or running are closed. Finished ones keep their status and completion
// time, and started_at stays untouched, so a call that never ran still shows no start.
core::Status cancel_open_tool_calls(core::Connection& conn, std::string_view thread_id, std::string_view now) {
  ZEP_TRY(
      conn.execute("UPDATE tool_calls SET status = 'cancelled', completed_at = ?2 "
                   "WHERE thread_id = ?1 AND status IN ('requested', 'running')",
                   {thread_id, now}));
  return {};
}

core::Status touch_last_activity(core::Connection& conn, std::string_view thread_id, std::string_view now) {
  ZEP_TRY(conn.execute("UPDATE threads SET last_activity_at = ?2 WHERE id = ?1", {thread_id, now}));
  return {};
}

// Passing nullopt for both clears the error. ThreadView::to_json shows an error only when both are
// present, so set them as a pair.
core::Status store_thread_error(core::Connection& conn, std::string_view thread_id,
                                std::optional<std::string_view> code, std::optional<std::string_view> message) {
  ZEP_TRY(
      conn.execute("UPDATE threads SET error_code = ?2, error_message = ?3 WHERE id = ?1", {thread_id, code, message}));
  return {};
}

// Once kEventsNotSavedCode is stored, this update matches no row and the earlier error stays. IS
// NOT also lets the update through when error_code is NULL; with <> a thread without an error
// would never get one. store_thread_error has no such guard and overwrites any code.
core::Status store_thread_error_keeping_lost_output(core::Connection& conn, std::string_view thread_id,
                                                    std::string_view code, std::string_view message) {
  ZEP_TRY(conn.execute("UPDATE threads SET error_code = ?2, error_message = ?3 WHERE id = ?1 AND error_code IS NOT ?4",
                       {thread_id, code, message, kEventsNotSavedCode}));
  return {};
}

// The page ends just before the cursor's row, which is itself left out. For the next older page,
// pass the id of the first record returned.
core::Result<std::vector<MessageRecord>> read_message_page(core::Connection& conn, std::string_view thread_id,
                                                           std::optional<std::string_view> before,
                                                           std::uint32_t limit) {
  const auto before_seq = ZEP_TRY(cursor_seq(conn, "SELECT seq FROM thread_messages WHERE id = ?1 AND thread_id = ?2",
                                             thread_id, before, kInvalidMessageCursor));
  // The descending order makes LIMIT keep the rows nearest the cursor. With seq 1 to 10, a cursor
  // at 8 and a limit of 3, this picks 7, 6, 5, and the reversal returns 5, 6, 7. Ascending order
  // would pick 1, 2, 3.
  auto page =
      ZEP_TRY(conn.query_all("SELECT seq, id, thread_id, role, content, created_at FROM thread_messages "
                             "WHERE thread_id = ?1 AND (?2 IS NULL OR seq < ?2) ORDER BY seq DESC LIMIT ?3",
                             {thread_id, before_seq, static_cast<std::int64_t>(limit)}, message_from_row));
  std::reverse(page.begin(), page.end());
  return page;
}

// Pages in the same way as read_message_page, but the cursor is a tool call id and a wrong one has
// its own message.
core::Result<std::vector<ToolCallRecord>> read_tool_call_page(core::Connection& conn, std::string_view thread_id,
                                                              std::optional<std::string_view> before,
                                                              std::uint32_t limit) {
  const auto before_seq = ZEP_TRY(cursor_seq(conn, "SELECT seq FROM tool_calls WHERE id = ?1 AND thread_id = ?2",
                                             thread_id, before, kInvalidToolCallCursor));
  auto page = ZEP_TRY(conn.query_all(
      "SELECT seq, id, thread_id, tool, summary, status, result_summary, requested_at, started_at, completed_at "
      "FROM tool_calls WHERE thread_id = ?1 AND (?2 IS NULL OR seq < ?2) ORDER BY seq DESC LIMIT ?3",
      {thread_id, before_seq, static_cast<std::int64_t>(limit)}, tool_call_from_row));
  // Puts the newest-first rows back into the order in which they were recorded.
  std::reverse(page.begin(), page.end());
  return page;
}

// Gives one event for a real change and an empty list when the status stayed the same, so callers
// can append the result without a check.
std::vector<core::events::NewEvent> status_change_events(const core::events::EventCorrelation& correlation,
                                                         core::events::EventSource source, ThreadStatus from,
                                                         ThreadStatus to, std::optional<std::string_view> detail) {
  std::vector<core::events::NewEvent> events;
  if (from == to) return events;
  // The detail is copied into a string of its own, because the event may outlive the caller's
  // view. A correlation without a thread id puts an empty id in the payload.
  core::events::ThreadStatusChanged payload{correlation.thread_id.value_or(""), from, to,
                                            detail ? std::optional<std::string>(*detail) : std::nullopt};
  events.push_back(thread_new_event(correlation, source, std::move(payload)));
  return events;
}

}  // namespace zephalt::threads
