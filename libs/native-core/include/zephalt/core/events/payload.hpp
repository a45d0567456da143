#pragma once
// The closed vocabulary of the event log: 49 kinds of event, each a plain value type with a fixed
// list of typed members. One table (ZEPHALT_EVENT_KINDS) gives every kind's index, variant type and
// kind name; the kind enumeration, the name table and the payload variant are all made from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/vocabulary.hpp"

// X(Variant, "kind.name"), in index order 0 to 48.
#define ZEPHALT_EVENT_KINDS(X)                                       \
  X(AppStarted, "app.started")                                       \
  X(AppStopped, "app.stopped")                                       \
  X(PreviousSessionInterrupted, "app.previous_session_interrupted")  \
  X(DatabaseMigrated, "database.migrated")                           \
  X(SettingsChanged, "settings.changed")                             \
  X(SecureStoreChecked, "secure_store.checked")                      \
  X(WorkspaceCreated, "workspace.created")                           \
  X(WorkspaceOpened, "workspace.opened")                             \
  X(WorkspaceRemoved, "workspace.removed")                           \
  X(ShellStarted, "shell.started")                                   \
  X(ShellCompleted, "shell.completed")                               \
  X(ShellFailed, "shell.failed")                                     \
  X(ProviderDetected, "provider.detected")                           \
  X(ProviderConnected, "provider.connected")                         \
  X(ProviderDisconnected, "provider.disconnected")                   \
  X(ProviderError, "provider.error")                                 \
  X(ThreadCreated, "thread.created")                                 \
  X(ThreadStarted, "thread.started")                                 \
  X(ThreadStatusChanged, "thread.status_changed")                    \
  X(ThreadRenamed, "thread.renamed")                                 \
  X(ThreadCompleted, "thread.completed")                             \
  X(ThreadFailed, "thread.failed")                                   \
  X(ThreadArchived, "thread.archived")                               \
  X(AgentMessage, "agent.message")                                   \
  X(ToolRequested, "tool.requested")                                 \
  X(ToolStarted, "tool.started")                                     \
  X(ToolCompleted, "tool.completed")                                 \
  X(ToolFailed, "tool.failed")                                       \
  X(FileCreated, "file.created")                                     \
  X(FileModified, "file.modified")                                   \
  X(FileDeleted, "file.deleted")                                     \
  X(ApprovalRequested, "approval.requested")                         \
  X(ApprovalApproved, "approval.approved")                           \
  X(ApprovalDenied, "approval.denied")                               \
  X(ApprovalExpired, "approval.expired")                             \
  X(PermissionModeChanged, "permission.mode_changed")                \
  X(TobrenixDictationStarted, "tobrenix.dictation_started")          \
  X(TobrenixDictationCompleted, "tobrenix.dictation_completed")      \
  X(TobrenixDictationFailed, "tobrenix.dictation_failed")            \
  X(TobrenixRequestStarted, "tobrenix.request_started")              \
  X(TobrenixCommandRecognized, "tobrenix.command_recognized")        \
  X(TobrenixCommandExecuted, "tobrenix.command_executed")            \
  X(TobrenixRequestCompleted, "tobrenix.request_completed")          \
  X(TobrenixRequestFailed, "tobrenix.request_failed")                \
  X(TobrenixLimitReached, "tobrenix.limit_reached")                  \
  X(TobrenixProviderSelected, "tobrenix.provider_selected")          \
  X(TobrenixVoiceOutputStarted, "tobrenix.voice_output_started")     \
  X(TobrenixVoiceOutputCompleted, "tobrenix.voice_output_completed") \
  X(Unrecognized, "unrecognized")

namespace zephalt::core::events {

// The kind of an event: its index in the table above.
enum class EventKind : std::uint8_t {
#define ZEPHALT_EVENT_KIND_ENUM(variant, name) variant,
  ZEPHALT_EVENT_KINDS(ZEPHALT_EVENT_KIND_ENUM)
#undef ZEPHALT_EVENT_KIND_ENUM
};

inline constexpr std::size_t kEventKindCount = 49;

// How a request of the voice product was given.
enum class InputSource : std::uint8_t { Voice, Text };

}  // namespace zephalt::core::events

namespace zephalt::core {

// Kind names and input sources use the enumeration helpers of the vocabulary:
// enum_name(kind) is the kind name, enum_from_name<EventKind>(text) its exact inverse.
template <>
struct EnumNames<events::EventKind> {
  static constexpr std::array<std::string_view, events::kEventKindCount> names{
#define ZEPHALT_EVENT_KIND_NAME(variant, name) name,
      ZEPHALT_EVENT_KINDS(ZEPHALT_EVENT_KIND_NAME)
#undef ZEPHALT_EVENT_KIND_NAME
  };
};

ZEP_ENUM_NAMES(events::InputSource, "voice", "text");

}  // namespace zephalt::core

namespace zephalt::core::events {

// The kind name of a kind ("app.started").
[[nodiscard]] constexpr std::string_view kind_name(EventKind kind) noexcept { return enum_name(kind); }
// The kind whose name is exactly this text: no trimming, no case folding.
[[nodiscard]] constexpr std::optional<EventKind> kind_from_name(std::string_view name) noexcept {
  return enum_from_name<EventKind>(name);
}

// One member of a payload: its JSON key and where it lives in the payload type.
template <typename Payload, typename T>
struct Member {
  std::string_view key;
  T Payload::*field;
};

template <typename Payload, typename T>
constexpr Member<Payload, T> member(std::string_view key, T Payload::*field) {
  return {key, field};
}

// Declares a payload type's members in their declared order, and its equality.
#define ZEPHALT_PAYLOAD_MEMBERS(Self, ...)                    \
  friend bool operator==(const Self&, const Self&) = default; \
  static constexpr auto members() { return std::make_tuple(__VA_ARGS__); }

// What serves the voice product's requests: a provider, named by its id, or the local model.
struct TobrenixIntelligence {
  struct Provider {
    std::string provider_id;
    friend bool operator==(const Provider&, const Provider&) = default;
  };
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  std::variant<Provider, Local> value;

  friend bool operator==(const TobrenixIntelligence&, const TobrenixIntelligence&) = default;
};

using OptionalText = std::optional<std::string>;

struct AppStarted {
  std::string version;
  ReleaseChannel channel;
  std::string platform;
  std::string arch;
  ZEPHALT_PAYLOAD_MEMBERS(AppStarted, member("version", &AppStarted::version), member("channel", &AppStarted::channel),
                          member("platform", &AppStarted::platform), member("arch", &AppStarted::arch))
};

struct AppStopped {
  std::uint64_t uptime_ms;
  ZEPHALT_PAYLOAD_MEMBERS(AppStopped, member("uptimeMs", &AppStopped::uptime_ms))
};

struct PreviousSessionInterrupted {
  std::string last_event_at;
  ZEPHALT_PAYLOAD_MEMBERS(PreviousSessionInterrupted, member("lastEventAt", &PreviousSessionInterrupted::last_event_at))
};

struct DatabaseMigrated {
  std::int64_t from_version;
  std::int64_t to_version;
  bool backup_created;
  ZEPHALT_PAYLOAD_MEMBERS(DatabaseMigrated, member("fromVersion", &DatabaseMigrated::from_version),
                          member("toVersion", &DatabaseMigrated::to_version),
                          member("backupCreated", &DatabaseMigrated::backup_created))
};

struct SettingsChanged {
  std::vector<std::string> keys;
  ZEPHALT_PAYLOAD_MEMBERS(SettingsChanged, member("keys", &SettingsChanged::keys))
};

struct SecureStoreChecked {
  bool ok;
  std::string backend;
  ZEPHALT_PAYLOAD_MEMBERS(SecureStoreChecked, member("ok", &SecureStoreChecked::ok),
                          member("backend", &SecureStoreChecked::backend))
};

// Kinds that share one shape are one template per shape, told apart by their kind.
template <EventKind K>
struct WorkspaceEvent {
  std::string workspace_id;
  std::string name;
  ZEPHALT_PAYLOAD_MEMBERS(WorkspaceEvent, member("workspaceId", &WorkspaceEvent::workspace_id),
                          member("name", &WorkspaceEvent::name))
};
using WorkspaceCreated = WorkspaceEvent<EventKind::WorkspaceCreated>;
using WorkspaceOpened = WorkspaceEvent<EventKind::WorkspaceOpened>;
using WorkspaceRemoved = WorkspaceEvent<EventKind::WorkspaceRemoved>;

struct ShellStarted {
  std::string terminal_id;
  std::string shell_id;
  std::string shell_name;
  ZEPHALT_PAYLOAD_MEMBERS(ShellStarted, member("terminalId", &ShellStarted::terminal_id),
                          member("shellId", &ShellStarted::shell_id), member("shellName", &ShellStarted::shell_name))
};

struct ShellCompleted {
  std::string terminal_id;
  std::int64_t exit_code;
  bool closed_by_user;
  ZEPHALT_PAYLOAD_MEMBERS(ShellCompleted, member("terminalId", &ShellCompleted::terminal_id),
                          member("exitCode", &ShellCompleted::exit_code),
                          member("closedByUser", &ShellCompleted::closed_by_user))
};

struct ShellFailed {
  std::string terminal_id;
  std::int64_t exit_code;
  ZEPHALT_PAYLOAD_MEMBERS(ShellFailed, member("terminalId", &ShellFailed::terminal_id),
                          member("exitCode", &ShellFailed::exit_code))
};

struct ProviderDetected {
  std::string provider_id;
  bool installed;
  OptionalText version;
  ZEPHALT_PAYLOAD_MEMBERS(ProviderDetected, member("providerId", &ProviderDetected::provider_id),
                          member("installed", &ProviderDetected::installed),
                          member("version", &ProviderDetected::version))
};

template <EventKind K>
struct ProviderAccountEvent {
  std::string provider_id;
  OptionalText account_label;
  ZEPHALT_PAYLOAD_MEMBERS(ProviderAccountEvent, member("providerId", &ProviderAccountEvent::provider_id),
                          member("accountLabel", &ProviderAccountEvent::account_label))
};
using ProviderConnected = ProviderAccountEvent<EventKind::ProviderConnected>;
using ProviderDisconnected = ProviderAccountEvent<EventKind::ProviderDisconnected>;

struct ProviderError {
  std::string provider_id;
  std::string code;
  std::string message;
  ZEPHALT_PAYLOAD_MEMBERS(ProviderError, member("providerId", &ProviderError::provider_id),
                          member("code", &ProviderError::code), member("message", &ProviderError::message))
};

struct ThreadCreated {
  std::string thread_id;
  std::string name;
  std::string provider_id;
  std::string workspace_id;
  ZEPHALT_PAYLOAD_MEMBERS(ThreadCreated, member("threadId", &ThreadCreated::thread_id),
                          member("name", &ThreadCreated::name), member("providerId", &ThreadCreated::provider_id),
                          member("workspaceId", &ThreadCreated::workspace_id))
};

template <EventKind K>
struct ThreadEvent {
  std::string thread_id;
  ZEPHALT_PAYLOAD_MEMBERS(ThreadEvent, member("threadId", &ThreadEvent::thread_id))
};
using ThreadStarted = ThreadEvent<EventKind::ThreadStarted>;
using ThreadCompleted = ThreadEvent<EventKind::ThreadCompleted>;
using ThreadArchived = ThreadEvent<EventKind::ThreadArchived>;

struct ThreadStatusChanged {
  std::string thread_id;
  ThreadStatus from;
  ThreadStatus to;
  OptionalText detail;
  ZEPHALT_PAYLOAD_MEMBERS(ThreadStatusChanged, member("threadId", &ThreadStatusChanged::thread_id),
                          member("from", &ThreadStatusChanged::from), member("to", &ThreadStatusChanged::to),
                          member("detail", &ThreadStatusChanged::detail))
};

struct ThreadRenamed {
  std::string thread_id;
  std::string name;
  ZEPHALT_PAYLOAD_MEMBERS(ThreadRenamed, member("threadId", &ThreadRenamed::thread_id),
                          member("name", &ThreadRenamed::name))
};

struct ThreadFailed {
  std::string thread_id;
  std::string code;
  std::string message;
  ZEPHALT_PAYLOAD_MEMBERS(ThreadFailed, member("threadId", &ThreadFailed::thread_id),
                          member("code", &ThreadFailed::code), member("message", &ThreadFailed::message))
};

struct AgentMessage {
  std::string thread_id;
  std::string message_id;
  MessageRole role;
  ZEPHALT_PAYLOAD_MEMBERS(AgentMessage, member("threadId", &AgentMessage::thread_id),
                          member("messageId", &AgentMessage::message_id), member("role", &AgentMessage::role))
};

struct ToolRequested {
  std::string thread_id;
  std::string tool_call_id;
  std::string tool;
  std::string summary;
  ZEPHALT_PAYLOAD_MEMBERS(ToolRequested, member("threadId", &ToolRequested::thread_id),
                          member("toolCallId", &ToolRequested::tool_call_id), member("tool", &ToolRequested::tool),
                          member("summary", &ToolRequested::summary))
};

template <EventKind K>
struct ToolCallEvent {
  std::string thread_id;
  std::string tool_call_id;
  ZEPHALT_PAYLOAD_MEMBERS(ToolCallEvent, member("threadId", &ToolCallEvent::thread_id),
                          member("toolCallId", &ToolCallEvent::tool_call_id))
};
using ToolStarted = ToolCallEvent<EventKind::ToolStarted>;
using ToolCompleted = ToolCallEvent<EventKind::ToolCompleted>;

struct ToolFailed {
  std::string thread_id;
  std::string tool_call_id;
  OptionalText summary;
  ZEPHALT_PAYLOAD_MEMBERS(ToolFailed, member("threadId", &ToolFailed::thread_id),
                          member("toolCallId", &ToolFailed::tool_call_id), member("summary", &ToolFailed::summary))
};

template <EventKind K>
struct FileEvent {
  OptionalText thread_id;
  std::string path;
  ZEPHALT_PAYLOAD_MEMBERS(FileEvent, member("threadId", &FileEvent::thread_id), member("path", &FileEvent::path))
};
using FileCreated = FileEvent<EventKind::FileCreated>;
using FileModified = FileEvent<EventKind::FileModified>;
using FileDeleted = FileEvent<EventKind::FileDeleted>;

struct ApprovalRequested {
  std::string request_id;
  std::string thread_id;
  std::vector<Scope> scopes;
  std::string summary;
  ZEPHALT_PAYLOAD_MEMBERS(ApprovalRequested, member("requestId", &ApprovalRequested::request_id),
                          member("threadId", &ApprovalRequested::thread_id),
                          member("scopes", &ApprovalRequested::scopes), member("summary", &ApprovalRequested::summary))
};

struct ApprovalApproved {
  std::string request_id;
  std::string thread_id;
  ApprovalDecision decision;
  ZEPHALT_PAYLOAD_MEMBERS(ApprovalApproved, member("requestId", &ApprovalApproved::request_id),
                          member("threadId", &ApprovalApproved::thread_id),
                          member("decision", &ApprovalApproved::decision))
};

template <EventKind K>
struct ApprovalClosedEvent {
  std::string request_id;
  std::string thread_id;
  ZEPHALT_PAYLOAD_MEMBERS(ApprovalClosedEvent, member("requestId", &ApprovalClosedEvent::request_id),
                          member("threadId", &ApprovalClosedEvent::thread_id))
};
using ApprovalDenied = ApprovalClosedEvent<EventKind::ApprovalDenied>;
using ApprovalExpired = ApprovalClosedEvent<EventKind::ApprovalExpired>;

struct PermissionModeChanged {
  OptionalText thread_id;  // absent for a change of the default mode
  PermissionMode from;
  PermissionMode to;
  ZEPHALT_PAYLOAD_MEMBERS(PermissionModeChanged, member("threadId", &PermissionModeChanged::thread_id),
                          member("from", &PermissionModeChanged::from), member("to", &PermissionModeChanged::to))
};

struct TobrenixDictationStarted {
  std::string session_id;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixDictationStarted, member("sessionId", &TobrenixDictationStarted::session_id))
};

struct TobrenixDictationCompleted {
  std::string session_id;
  std::uint64_t duration_ms;
  std::uint32_t characters;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixDictationCompleted, member("sessionId", &TobrenixDictationCompleted::session_id),
                          member("durationMs", &TobrenixDictationCompleted::duration_ms),
                          member("characters", &TobrenixDictationCompleted::characters))
};

struct TobrenixDictationFailed {
  std::string session_id;
  std::string code;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixDictationFailed, member("sessionId", &TobrenixDictationFailed::session_id),
                          member("code", &TobrenixDictationFailed::code))
};

struct TobrenixRequestStarted {
  std::string request_id;
  InputSource input;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixRequestStarted, member("requestId", &TobrenixRequestStarted::request_id),
                          member("input", &TobrenixRequestStarted::input))
};

template <EventKind K>
struct TobrenixCommandEvent {
  std::string request_id;
  std::string intent;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixCommandEvent, member("requestId", &TobrenixCommandEvent::request_id),
                          member("intent", &TobrenixCommandEvent::intent))
};
using TobrenixCommandRecognized = TobrenixCommandEvent<EventKind::TobrenixCommandRecognized>;
using TobrenixCommandExecuted = TobrenixCommandEvent<EventKind::TobrenixCommandExecuted>;

template <EventKind K>
struct TobrenixRequestEvent {
  std::string request_id;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixRequestEvent, member("requestId", &TobrenixRequestEvent::request_id))
};
using TobrenixRequestCompleted = TobrenixRequestEvent<EventKind::TobrenixRequestCompleted>;
using TobrenixVoiceOutputStarted = TobrenixRequestEvent<EventKind::TobrenixVoiceOutputStarted>;
using TobrenixVoiceOutputCompleted = TobrenixRequestEvent<EventKind::TobrenixVoiceOutputCompleted>;

struct TobrenixRequestFailed {
  std::string request_id;
  std::string code;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixRequestFailed, member("requestId", &TobrenixRequestFailed::request_id),
                          member("code", &TobrenixRequestFailed::code))
};

struct TobrenixLimitReached {
  std::uint32_t allowance;
  std::string resets_at;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixLimitReached, member("allowance", &TobrenixLimitReached::allowance),
                          member("resetsAt", &TobrenixLimitReached::resets_at))
};

struct TobrenixProviderSelected {
  TobrenixIntelligence intelligence;
  std::string scope;
  ZEPHALT_PAYLOAD_MEMBERS(TobrenixProviderSelected, member("intelligence", &TobrenixProviderSelected::intelligence),
                          member("scope", &TobrenixProviderSelected::scope))
};

// What reading gives for a stored event this build cannot read: its stored type and version.
struct Unrecognized {
  std::string original_type;
  std::uint32_t original_version;
  ZEPHALT_PAYLOAD_MEMBERS(Unrecognized, member("originalType", &Unrecognized::original_type),
                          member("originalVersion", &Unrecognized::original_version))
};

namespace detail {
template <typename First, typename... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};
}  // namespace detail

#define ZEPHALT_EVENT_KIND_TYPE(variant, name) , variant
using EventPayloadVariant = typename detail::VariantOfRest<void ZEPHALT_EVENT_KINDS(ZEPHALT_EVENT_KIND_TYPE)>::type;
#undef ZEPHALT_EVENT_KIND_TYPE

static_assert(std::variant_size_v<EventPayloadVariant> == kEventKindCount);

namespace detail {
template <typename T, std::size_t... I>
constexpr std::size_t payload_index(std::index_sequence<I...>) {
  std::size_t index = kEventKindCount;
  ((std::is_same_v<T, std::variant_alternative_t<I, EventPayloadVariant>> ? (index = I, true) : false), ...);
  return index;
}
template <typename T>
inline constexpr std::size_t payload_index_v = payload_index<T>(std::make_index_sequence<kEventKindCount>{});
}  // namespace detail

template <typename T>
concept PayloadType = detail::payload_index_v<T> < kEventKindCount;

// The kind of a payload type, by its place in the table.
template <PayloadType T>
inline constexpr EventKind kind_of = static_cast<EventKind>(detail::payload_index_v<T>);

#define ZEPHALT_EVENT_KIND_CHECK(variant, name) static_assert(kind_of<variant> == EventKind::variant);
ZEPHALT_EVENT_KINDS(ZEPHALT_EVENT_KIND_CHECK)
#undef ZEPHALT_EVENT_KIND_CHECK

// One event's kind and data. A plain value: built by a producer from one of the types above,
// moved into a NewEvent and from there into the recorded envelope.
class EventPayload {
 public:
  template <PayloadType T>
  EventPayload(T value) : value_(std::move(value)) {}  // NOLINT: producers pass the variant type directly

  [[nodiscard]] EventKind kind() const noexcept { return static_cast<EventKind>(value_.index()); }
  // 1 for every kind; an unrecognized event's own stored version.
  [[nodiscard]] std::uint32_t version() const noexcept;

  // The storage form {"payload": {...}, "type": kind name}; every object keeps its members in
  // ascending byte order of their keys, at every depth. Cannot fail.
  [[nodiscard]] nlohmann::json to_json_value() const;
  // Only the payload object of the storage form.
  [[nodiscard]] nlohmann::json storage_payload() const;
  // The payload object of the storage form as text, written without building a tree (the same
  // bytes as storage_payload().dump()). Fails with "serialization_failed" on text that is not UTF-8.
  [[nodiscard]] Result<std::string> storage_text() const;
  // Adds "type" and "payload" (members in the kind's declared order) to an envelope object.
  void serialize(nlohmann::ordered_json& envelope) const;
  // The payload object alone in declared order.
  [[nodiscard]] nlohmann::ordered_json page_payload() const;

  // Reads the tagged form {"type", "payload"}, walking its members in the order the object
  // yields them (the sorted tree meets "payload" first, an ordered one may meet "type" first);
  // other members are skipped. Any failure fails the whole payload.
  [[nodiscard]] static Result<EventPayload> deserialize(const nlohmann::json& tagged);
  [[nodiscard]] static Result<EventPayload> deserialize(const nlohmann::ordered_json& tagged);
  // Reads a payload object under a known kind with the field rules every kind follows.
  [[nodiscard]] static Result<EventPayload> read_payload(EventKind kind, const nlohmann::json& payload);
  [[nodiscard]] static Result<EventPayload> read_payload(EventKind kind, const nlohmann::ordered_json& payload);

  [[nodiscard]] const EventPayloadVariant& value() const noexcept { return value_; }
  template <PayloadType T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  friend bool operator==(const EventPayload&, const EventPayload&) = default;

 private:
  EventPayloadVariant value_;
};

// How one member name of the tagged form is treated.
enum class EnvelopeKey : std::uint8_t { Tag, Payload, Other };
[[nodiscard]] constexpr EnvelopeKey match_envelope_key(std::string_view name) noexcept {
  if (name == "type") return EnvelopeKey::Tag;
  if (name == "payload") return EnvelopeKey::Payload;
  return EnvelopeKey::Other;
}

}  // namespace zephalt::core::events
