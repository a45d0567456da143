#include "zephalt/providers/events.hpp"

#include <array>
#include <type_traits>

namespace zephalt::providers {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, kThreadEventKindCount> kKindNames{
    "session_started", "status",         "message_delta", "message_completed", "tool_requested",
    "tool_started",    "tool_completed", "approval_required", "file_changed",  "usage",
    "turn_completed",  "error",          "exited"};

template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

void add_members(ordered_json& out, const event::SessionStarted& e) {
  out["providerSessionId"] = e.provider_session_id;
  out["model"] = optional_value(e.model);
}
void add_members(ordered_json& out, const event::Status& e) {
  out["status"] = core::enum_name(e.status);
  out["detail"] = optional_value(e.detail);
}
void add_members(ordered_json& out, const event::MessageDelta& e) {
  out["messageId"] = e.message_id;
  out["text"] = e.text;
}
void add_members(ordered_json& out, const event::MessageCompleted& e) {
  out["messageId"] = e.message_id;
  out["text"] = e.text;
}
void add_members(ordered_json& out, const event::ToolRequested& e) {
  out["toolCallId"] = e.tool_call_id;
  out["tool"] = e.tool;
  out["summary"] = e.summary;
}
void add_members(ordered_json& out, const event::ToolStarted& e) { out["toolCallId"] = e.tool_call_id; }
void add_members(ordered_json& out, const event::ToolCompleted& e) {
  out["toolCallId"] = e.tool_call_id;
  out["ok"] = e.ok;
  out["summary"] = optional_value(e.summary);
}
void add_members(ordered_json& out, const event::ApprovalRequired& e) {
  out["requestId"] = e.request_id;
  out["action"] = permissions::to_json_value(e.action);
}
void add_members(ordered_json& out, const event::FileChanged& e) {
  out["path"] = e.path;
  out["change"] = core::enum_name(e.change);
}
void add_members(ordered_json& out, const event::Usage& e) {
  ordered_json usage = ordered_json::object();
  usage["inputTokens"] = optional_value(e.usage.input_tokens);
  usage["outputTokens"] = optional_value(e.usage.output_tokens);
  usage["costUsdMicros"] = optional_value(e.usage.cost_usd_micros);
  out["usage"] = std::move(usage);
}
void add_members(ordered_json& out, const event::TurnCompleted& e) { out["ok"] = e.ok; }
void add_members(ordered_json& out, const event::Error& e) {
  out["code"] = e.code;
  out["message"] = e.message;
  out["recoverable"] = e.recoverable;
}
void add_members(ordered_json& out, const event::Exited& e) { out["exitCode"] = optional_value(e.exit_code); }

}  // namespace

std::string_view thread_event_kind_name(std::size_t index) noexcept {
  return index < kKindNames.size() ? kKindNames[index] : std::string_view{};
}

std::string_view ThreadEvent::kind_name() const noexcept { return thread_event_kind_name(kind.index()); }

nlohmann::ordered_json ThreadEvent::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["kind"] = kind_name();
  std::visit([&out](const auto& e) { add_members(out, e); }, kind);
  return out;
}

std::string ThreadEvent::to_json() const { return permissions::write_json(to_json_value()); }

}  // namespace zephalt::providers
