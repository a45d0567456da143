#include "zephalt/core/events/decode.hpp"

#include <string>

namespace zephalt::core::events {

EventPayload decode_payload(std::string_view type, std::uint32_t version, std::string_view payload) {
  const auto unrecognized = [&](std::uint32_t original_version) {
    return EventPayload(Unrecognized{std::string(type), original_version});
  };
  if (version != 1) return unrecognized(version);
  if (type == kind_name(EventKind::Unrecognized)) return unrecognized(1);

  // The reader is iterative and its values are destroyed without recursion, so a deeply nested
  // payload costs memory but not stack. The document is moved, never copied.
  nlohmann::json document = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return unrecognized(1);

  nlohmann::json tagged = nlohmann::json::object();
  tagged["payload"] = std::move(document);
  tagged["type"] = std::string(type);
  auto read = EventPayload::deserialize(tagged);
  if (!read) return unrecognized(1);
  return std::move(*read);
}

}  // namespace zephalt::core::events
