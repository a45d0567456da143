#pragma once
// Small row operations on a thread, run on a connection the caller holds inside its own
// transaction, the pages of its messages and tool calls, and the status-change event the writes
// usually come with.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/threads/records.hpp"

namespace zephalt::threads {

// The stored status; "thread_not_found" when there is no row.
[[nodiscard]] core::Result<ThreadStatus> read_thread_status(core::Connection& conn, std::string_view thread_id);
// Writes status, activity (NULL when absent) and last activity time, even when the status is
// unchanged; gives the previous status.
[[nodiscard]] core::Result<ThreadStatus> set_thread_status(core::Connection& conn, std::string_view thread_id,
                                                           ThreadStatus status,
                                                           std::optional<std::string_view> activity,
                                                           std::string_view now);
// Whether the stored current activity is other than this one (NULL when absent).
[[nodiscard]] core::Result<bool> activity_differs(core::Connection& conn, std::string_view thread_id,
                                                  std::optional<std::string_view> activity);
[[nodiscard]] core::Status set_thread_activity(core::Connection& conn, std::string_view thread_id,
                                               std::string_view activity, std::string_view now);
// The count saturates at the largest value a column holds.
[[nodiscard]] core::Status set_pending_approvals(core::Connection& conn, std::string_view thread_id,
                                                 std::uint64_t count);
// Every open tool call of the thread becomes cancelled, completed now.
[[nodiscard]] core::Status cancel_open_tool_calls(core::Connection& conn, std::string_view thread_id,
                                                  std::string_view now);

[[nodiscard]] core::Status touch_last_activity(core::Connection& conn, std::string_view thread_id,
                                               std::string_view now);
[[nodiscard]] core::Status store_thread_error(core::Connection& conn, std::string_view thread_id,
                                              std::optional<std::string_view> code,
                                              std::optional<std::string_view> message);
// The thread's error, unless it carries the error of output that couldn't be saved, which stays:
// the output is still lost.
[[nodiscard]] core::Status store_thread_error_keeping_lost_output(core::Connection& conn, std::string_view thread_id,
                                                                  std::string_view code, std::string_view message);

// The record order of the next message or tool call: one counter for both tables (each one's
// sequence is the highest either has handed out, plus one), so a thread's messages and tool calls
// compare in the order they were stored whatever the clock said. An SQL expression.
inline constexpr std::string_view kNextRecordSeq =
    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM sqlite_sequence WHERE name IN ('thread_messages', 'tool_calls'))";

// The messages of a page cursor that names no row of the thread ("invalid_cursor", Validation).
inline constexpr std::string_view kInvalidMessageCursor = "The message cursor is invalid.";
inline constexpr std::string_view kInvalidToolCallCursor = "The tool call cursor is invalid.";

// A page of the thread's messages before the cursor (a message id of this thread), oldest first;
// "invalid_cursor" when the cursor is not one of the thread's messages.
[[nodiscard]] core::Result<std::vector<MessageRecord>> read_message_page(core::Connection& conn,
                                                                         std::string_view thread_id,
                                                                         std::optional<std::string_view> before,
                                                                         std::uint32_t limit);
// The same for the thread's tool calls, the cursor a tool call id of this thread.
[[nodiscard]] core::Result<std::vector<ToolCallRecord>> read_tool_call_page(core::Connection& conn,
                                                                            std::string_view thread_id,
                                                                            std::optional<std::string_view> before,
                                                                            std::uint32_t limit);

// No event when the statuses are equal, else one "thread.status_changed".
[[nodiscard]] std::vector<core::events::NewEvent> status_change_events(
    const core::events::EventCorrelation& correlation, core::events::EventSource source, ThreadStatus from,
    ThreadStatus to, std::optional<std::string_view> detail);

}  // namespace zephalt::threads
