// Event payloads: the version and the storage form as a sorted tree.

#include "payload_codec.hpp"

namespace zephalt::core::events {

using namespace payload_codec;

// An unrecognized event reports the version it was read with; the others are version 1, the one
// decode_payload accepts.
std::uint32_t EventPayload::version() const noexcept {
  if (const auto* unknown = std::get_if<Unrecognized>(&value_)) return unknown->original_version;
  return 1;
}

json EventPayload::storage_payload() const {
  return std::visit([](const auto& payload) { return write_payload<json>(payload); }, value_);
}

json EventPayload::to_json_value() const {
  json out = json::object();
  out["type"] = std::string(kind_name(kind()));
  out["payload"] = storage_payload();
  return out;
}

// Adds to the caller's object, with the payload's members in declared order; to_json_value gives
// them sorted.
void EventPayload::serialize(ordered_json& envelope) const {
  envelope["type"] = std::string(kind_name(kind()));
  envelope["payload"] = page_payload();
}

}  // namespace zephalt::core::events
