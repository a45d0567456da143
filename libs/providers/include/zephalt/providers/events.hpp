#pragma once
// The normalised events of a running agent session. An adapter hands them one by one, in order, to
// the runtime's EventSink; the same values travel unchanged to the page as JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zephalt/core/vocabulary.hpp"
#include "zephalt/permissions/records.hpp"

namespace zephalt::providers {

enum class FileChangeKind : std::uint8_t { Created, Modified, Deleted };

// Token and cost figures of one turn; absent means the agent did not report the figure.
struct UsageReport {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cost_usd_micros;  // millionths of a US dollar

  friend bool operator==(const UsageReport&, const UsageReport&) = default;
};

// One struct per event kind; the variant below keeps them in kind order (its index is the kind's).
namespace event {

struct SessionStarted {
  std::string provider_session_id;
  std::optional<std::string> model;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct Status {
  core::ThreadStatus status = core::ThreadStatus::Active;
  std::optional<std::string> detail;
  friend bool operator==(const Status&, const Status&) = default;
};
struct MessageDelta {
  std::string message_id;
  std::string text;
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
struct MessageCompleted {
  std::string message_id;
  std::string text;
  friend bool operator==(const MessageCompleted&, const MessageCompleted&) = default;
};
struct ToolRequested {
  std::string tool_call_id;
  std::string tool;
  std::string summary;
  friend bool operator==(const ToolRequested&, const ToolRequested&) = default;
};
struct ToolStarted {
  std::string tool_call_id;
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolCompleted {
  std::string tool_call_id;
  bool ok = false;
  std::optional<std::string> summary;
  friend bool operator==(const ToolCompleted&, const ToolCompleted&) = default;
};
struct ApprovalRequired {
  std::string request_id;
  permissions::NormalizedAction action;
  friend bool operator==(const ApprovalRequired&, const ApprovalRequired&) = default;
};
struct FileChanged {
  std::string path;
  FileChangeKind change = FileChangeKind::Modified;
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
struct Usage {
  UsageReport usage;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct TurnCompleted {
  bool ok = false;
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
// The codes of the errors a session emits that the thread runtime acts on.
// The agent did not confirm an interrupt, so its session was ended.
inline constexpr std::string_view kInterruptUnconfirmedCode = "interrupt_unconfirmed";
// The agent no longer has the conversation it was asked to continue: the thread forgets that
// conversation, so its next start begins a new one.
inline constexpr std::string_view kSessionNotFoundCode = "session_not_found";

struct Error {
  std::string code;
  std::string message;
  bool recoverable = false;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Exited {
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const Exited&, const Exited&) = default;
};

}  // namespace event

using ThreadEventKind =
    std::variant<event::SessionStarted, event::Status, event::MessageDelta, event::MessageCompleted,
                 event::ToolRequested, event::ToolStarted, event::ToolCompleted, event::ApprovalRequired,
                 event::FileChanged, event::Usage, event::TurnCompleted, event::Error, event::Exited>;

inline constexpr std::size_t kThreadEventKindCount = std::variant_size_v<ThreadEventKind>;

// One normalised event of a running session: a plain value that moves between threads and is
// copied when it goes to several stream subscribers.
struct ThreadEvent {
  ThreadEventKind kind;

  template <typename Kind>
  requires std::is_constructible_v<ThreadEventKind, Kind&&> ThreadEvent(Kind&& value)
      : kind(std::forward<Kind>(value)) {}  // NOLINT: implicit on purpose

  // The kind's position (0 session_started ... 12 exited) and its name.
  [[nodiscard]] std::size_t index() const noexcept { return kind.index(); }
  [[nodiscard]] std::string_view kind_name() const noexcept;

  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&kind);
  }

  // The page form: "kind" first, then the kind's members in fixed order, null for absent values.
  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  // The same, written compactly in the engine's byte form.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const ThreadEvent&, const ThreadEvent&) = default;
};

// The kind names in kind order.
[[nodiscard]] std::string_view thread_event_kind_name(std::size_t index) noexcept;

}  // namespace zephalt::providers

namespace zephalt::core {
ZEP_ENUM_NAMES(providers::FileChangeKind, "created", "modified", "deleted");
}  // namespace zephalt::core
