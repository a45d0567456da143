#include "zephalt/threads/rows.hpp"

#include <limits>

namespace zephalt::threads {

core::Result<ThreadStatus> read_thread_status(core::Connection& conn, std::string_view thread_id) {
  auto text = ZEP_TRY(conn.query_optional("SELECT status FROM threads WHERE id = ?1", {thread_id},
                                          [](const core::Row& row) { return row.text(0); }));
  if (!text) return core::fail(thread_not_found_error());
  if (auto status = core::enum_from_name<ThreadStatus>(*text)) return *status;
  return core::fail(core::database_error("Unknown thread status"));
}

core::Result<ThreadStatus> set_thread_status(core::Connection& conn, std::string_view thread_id, ThreadStatus status,
                                             std::optional<std::string_view> activity, std::string_view now) {
  const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, thread_id));
  ZEP_TRY(conn.execute("UPDATE threads SET status = ?2, current_activity = ?3, last_activity_at = ?4 WHERE id = ?1",
                       {thread_id, core::enum_name(status), activity, now}));
  return previous;
}

core::Status set_thread_activity(core::Connection& conn, std::string_view thread_id, std::string_view activity,
                                 std::string_view now) {
  ZEP_TRY(conn.execute("UPDATE threads SET current_activity = ?2, last_activity_at = ?3 WHERE id = ?1",
                       {thread_id, activity, now}));
  return {};
}

core::Status set_pending_approvals(core::Connection& conn, std::string_view thread_id, std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto stored = static_cast<std::int64_t>(count > kMax ? kMax : count);
  ZEP_TRY(conn.execute("UPDATE threads SET pending_approvals = ?2 WHERE id = ?1", {thread_id, stored}));
  return {};
}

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

core::Status store_thread_error(core::Connection& conn, std::string_view thread_id,
                                std::optional<std::string_view> code, std::optional<std::string_view> message) {
  ZEP_TRY(
      conn.execute("UPDATE threads SET error_code = ?2, error_message = ?3 WHERE id = ?1", {thread_id, code, message}));
  return {};
}

std::vector<core::events::NewEvent> status_change_events(const core::events::EventCorrelation& correlation,
                                                         core::events::EventSource source, ThreadStatus from,
                                                         ThreadStatus to, std::optional<std::string_view> detail) {
  std::vector<core::events::NewEvent> events;
  if (from == to) return events;
  core::events::ThreadStatusChanged payload{correlation.thread_id.value_or(""), from, to,
                                            detail ? std::optional<std::string>(*detail) : std::nullopt};
  events.push_back(thread_new_event(correlation, source, std::move(payload)));
  return events;
}

}  // namespace zephalt::threads
