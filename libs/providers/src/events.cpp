/*
 * Turns a thread event into JSON. to_json_value writes the kind's name first, then std::visit
 * picks the add_members overload for the event held, which appends that event's own members, and
 * to_json writes the finished value as text. ordered_json keeps insertion order, so the order of
 * the assignments is the order in the output. Texts go through json_text, which makes invalid
 * UTF-8 valid and turns a missing optional text into null.
 */
#include "zephalt/providers/events.hpp"
#include "zephalt/base/json_text.hpp"

#include <array>
#include <type_traits>

#include "json_text.hpp"

namespace zephalt::providers {
namespace {

using nlohmann::ordered_json;

// Looked up by the variant index of kind, so the order must match the order of its alternatives:
// index 1 gives "status", index 12 gives "exited".
constexpr std::array<std::string_view, kThreadEventKindCount> kKindNames{
    "session_started", "status",       "message_delta",  "message_completed",
    "tool_requested",  "tool_started", "tool_completed", "approval_required",
    "file_changed",    "usage",        "turn_completed", "error",
    "exited"};

using detail::json_text;

// A missing number becomes null, which keeps "not known" apart from a real 0.
ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

void add_members(ordered_json& out, const event::SessionStarted& e) {
  out["providerSessionId"] = json_text(e.provider_session_id);
  out["model"] = json_text(e.model);
}
void add_members(ordered_json& out, const event::Status& e) {
  out["status"] = core::enum_name(e.status);
  out["detail"] = json_text(e.detail);
}
void add_members(ordered_json& out, const event::MessageDelta& e) {
  out["messageId"] = json_text(e.message_id);
  out["text"] = json_text(e.text);
}
void add_members(ordered_json& out, const event::MessageCompleted& e) {
  out["messageId"] = json_text(e.message_id);
  out["text"] = json_text(e.text);
}
void add_members(ordered_json& out, const event::ToolRequested& e) {
  out["toolCallId"] = json_text(e.tool_call_id);
  out["tool"] = json_text(e.tool);
  out["summary"] = json_text(e.summary);
}
void add_members(ordered_json& out, const event::ToolStarted& e) { out["toolCallId"] = json_text(e.tool_call_id); }
void add_members(ordered_json& out, const event::ToolCompleted& e) {
  out["toolCallId"] = json_text(e.tool_call_id);
  out["ok"] = e.ok;
  out["summary"] = json_text(e.summary);
}
void add_members(ordered_json& out, const event::ApprovalRequired& e) {
  out["requestId"] = json_text(e.request_id);
  out["action"] = permissions::to_json_value(e.action);
}
void add_members(ordered_json& out, const event::FileChanged& e) {
  out["path"] = json_text(e.path);
  out["change"] = core::enum_name(e.change);
}
void add_members(ordered_json& out, const event::Usage& e) {
  ordered_json usage = ordered_json::object();
  usage["inputTokens"] = optional_number(e.usage.input_tokens);
  usage["outputTokens"] = optional_number(e.usage.output_tokens);
  usage["costUsdMicros"] = optional_number(e.usage.cost_usd_micros);
  out["usage"] = std::move(usage);
}
void add_members(ordered_json& out, const event::TurnCompleted& e) { out["ok"] = e.ok; }
void add_members(ordered_json& out, const event::Error& e) {
  out["code"] = json_text(e.code);
  out["message"] = json_text(e.message);
  out["recoverable"] = e.recoverable;
}
void add_members(ordered_json& out, const event::Exited& e) {
  // Both branches are wrapped because the conditional needs one common type; exit code 0 stays 0,
  // and no code gives null.
  out["exitCode"] = e.exit_code ? ordered_json(*e.exit_code) : ordered_json(nullptr);
}

}  // namespace

// An index past the end gives an empty view. That includes std::variant_npos, the index of a
// valueless variant.
std::string_view thread_event_kind_name(std::size_t index) noexcept {
  return index < kKindNames.size() ? kKindNames[index] : std::string_view{};
}

std::string_view ThreadEvent::kind_name() const noexcept { return thread_event_kind_name(kind.index()); }

nlohmann::ordered_json ThreadEvent::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["kind"] = kind_name();
  // The overload is chosen at compile time for each alternative, so a new event type needs an
  // add_members that accepts it or this line won't compile.
  std::visit([&out](const auto& e) { add_members(out, e); }, kind);
  return out;
}

std::string ThreadEvent::to_json() const { return core::write_json(to_json_value()); }

}  // namespace zephalt::providers
