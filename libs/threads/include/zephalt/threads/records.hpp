#pragma once
// What the thread runtime stores and shows: the tool-call status; the three shapes of a thread
// (the new thread, the record read from a `threads` row and the view every thread command
// answers), built on one list of shared fields; the message and tool-call records with the JSON
// the window receives; and the labels of the events the runtime records. ThreadStatus, MessageRole and PermissionMode
// are the shared enumerations of the core.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::threads {

using core::MessageRole;
using core::PermissionMode;
using core::ThreadStatus;

enum class ToolCallStatus : std::uint8_t { Requested, Running, Completed, Failed, Cancelled };

}  // namespace zephalt::threads

namespace zephalt::core {
ZEP_ENUM_NAMES(threads::ToolCallStatus, "requested", "running", "completed", "failed", "cancelled");
}  // namespace zephalt::core

namespace zephalt::threads {

// Completed, failed and interrupted are final; every other status is open.
[[nodiscard]] constexpr bool is_final(ThreadStatus status) noexcept {
  return status == ThreadStatus::Completed || status == ThreadStatus::Failed || status == ThreadStatus::Interrupted;
}
// The statuses of an agent at work on its turn: active, thinking, running a tool or a command,
// editing, testing or reviewing.
[[nodiscard]] constexpr bool is_agent_step(ThreadStatus status) noexcept {
  switch (status) {
    case ThreadStatus::Active:
    case ThreadStatus::Thinking:
    case ThreadStatus::RunningTool:
    case ThreadStatus::RunningCommand:
    case ThreadStatus::Editing:
    case ThreadStatus::Testing:
    case ThreadStatus::Reviewing:
      return true;
    default:
      return false;
  }
}
// A tool call is open while it is requested or running.
[[nodiscard]] constexpr bool is_open(ToolCallStatus status) noexcept {
  return status == ToolCallStatus::Requested || status == ToolCallStatus::Running;
}

// The name log fields show for a status ("RunningTool").
[[nodiscard]] std::string_view status_variant_name(ThreadStatus status) noexcept;

// What every shape of a thread carries: the new thread, the stored record and the view.
struct ThreadFields {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string provider_name;
  std::optional<std::string> model;
  std::optional<std::string> account_label;
  std::string workspace_id;
  std::string workspace_name;
  PermissionMode permission_mode = PermissionMode::Approve;
  std::string created_at;

  friend bool operator==(const ThreadFields&, const ThreadFields&) = default;
};

// A thread about to be stored, with the working folder of its first session.
struct NewThread : ThreadFields {
  std::string cwd;
};

struct ThreadRecord : ThreadFields {
  std::string cwd;
  ThreadStatus status = ThreadStatus::Starting;
  std::optional<std::string> current_activity;
  std::optional<std::string> provider_session_id;
  std::string last_activity_at;
  std::uint32_t pending_approvals = 0;
  std::optional<std::string> archived_at;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::uint32_t unread_messages = 0;
  std::uint32_t files_changed = 0;

  friend bool operator==(const ThreadRecord&, const ThreadRecord&) = default;
};

// The 21 values of a record, from `threads t`; queries append their own conditions.
extern const std::string_view kRecordSelect;

// Maps a row of kRecordSelect. An unknown enumeration text or a count outside 0..4294967295 is
// "database_error".
[[nodiscard]] core::Result<ThreadRecord> record_from_row(const core::Row& row);

// The record of one thread on a connection the caller holds; "thread_not_found" when absent.
[[nodiscard]] core::Result<ThreadRecord> load_thread_row(core::Connection& conn, std::string_view thread_id);

struct ThreadView : ThreadFields {
  ThreadStatus status = ThreadStatus::Starting;
  std::optional<std::string> current_activity;
  std::string last_activity_at;
  std::uint32_t pending_approvals = 0;
  std::uint32_t unread_messages = 0;
  std::optional<std::uint32_t> files_changed;
  std::optional<std::string> error_code;  // shown only together with the message
  std::optional<std::string> error_message;

  // A view of the record with the given provider and workspace names.
  [[nodiscard]] static ThreadView from_record(const ThreadRecord& record, std::string provider_name,
                                              std::string workspace_name);

  // {"id", "name", "providerId", "providerName", "model", "accountLabel", "workspaceId",
  // "workspaceName", "permissionMode", "status", "currentActivity", "createdAt", "lastActivityAt",
  // "pendingApprovals", "unreadMessages", "filesChanged", "branch" (null), "error"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const ThreadView&, const ThreadView&) = default;
};

struct MessageRecord {
  std::int64_t seq = 0;  // the record order, shared with the thread's tool calls
  std::string id;
  std::string thread_id;
  MessageRole role = MessageRole::User;
  std::string content;
  std::string created_at;

  // {"seq", "id", "threadId", "role", "content", "createdAt"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

struct ToolCallRecord {
  std::int64_t seq = 0;  // the record order, shared with the thread's messages
  std::string id;
  std::string thread_id;
  std::string tool;
  std::string summary;
  ToolCallStatus status = ToolCallStatus::Requested;
  std::optional<std::string> result_summary;
  std::string requested_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;

  // {"seq", "id", "threadId", "tool", "summary", "status", "resultSummary", "requestedAt", "startedAt",
  // "completedAt"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

// The correlation of every event about the thread: its thread, workspace and provider ids.
[[nodiscard]] core::events::EventCorrelation thread_event_context(const ThreadRecord& record);
[[nodiscard]] core::events::NewEvent thread_new_event(core::events::EventCorrelation correlation,
                                                      core::events::EventSource source,
                                                      core::events::EventPayload payload);

// "thread_not_found" (Validation): "That thread doesn't exist. It may have been removed."
[[nodiscard]] core::ZepError thread_not_found_error();

}  // namespace zephalt::threads
