#pragma once
// What a producer hands to the event log (NewEvent) and what the log hands back once the event
// is recorded (EventEnvelope), with the envelope's JSON form for the page.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/core/events/payload.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core::events {

// Who caused an event.
enum class EventSource : std::uint8_t { Core, Ui, Provider, Supervisor, Automation, Tobrenix };

}  // namespace zephalt::core::events

namespace zephalt::core {
ZEP_ENUM_NAMES(events::EventSource, "core", "ui", "provider", "supervisor", "automation", "tobrenix");
}  // namespace zephalt::core

namespace zephalt::core::events {

// The text of a source, as stored and as sent to the page.
[[nodiscard]] constexpr std::string_view source_text(EventSource source) noexcept { return enum_name(source); }

// The source whose text is exactly this one; any other text (case differs, empty...) gives core.
[[nodiscard]] constexpr EventSource parse_event_source(std::string_view text) noexcept {
  return enum_from_name<EventSource>(text).value_or(EventSource::Core);
}

// The records an event concerns. Stored and sent unchanged; nothing checks their form.
struct EventCorrelation {
  std::optional<std::string> workspace_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> request_id;

  friend bool operator==(const EventCorrelation&, const EventCorrelation&) = default;
};

// A producer's event before it is recorded: the store assigns its id, sequence number, time and version.
struct NewEvent {
  EventCorrelation correlation;
  EventPayload payload;
  EventSource source = EventSource::Core;
};

// One recorded event.
struct EventEnvelope {
  std::string id;
  std::int64_t seq = 0;
  std::uint32_t version = 1;
  std::string occurred_at;
  EventSource source = EventSource::Core;
  EventCorrelation correlation;
  EventPayload payload;

  // Appends the compact JSON form to `out`: "id", "seq", "version", "occurredAt", "source",
  // "correlation" (all five keys, null when absent), "type", "payload" (declared member order).
  // Fails only when the JSON writer does (text that is not valid UTF-8); `out` is then unchanged.
  [[nodiscard]] Status serialize(std::string& out) const;
  // The same form as a JSON tree.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

}  // namespace zephalt::core::events
