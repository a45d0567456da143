#include "zephalt/core/events/decode.hpp"

#include <string>

#include "zephalt/base/json_read.hpp"

namespace zephalt::core::events {

EventPayload decode_payload(std::string_view type, std::uint32_t version, std::string_view payload) {
  const auto unrecognized = [&](std::uint32_t original_version) {
    return EventPayload(Unrecognized{std::string(type), original_version});
  };
  if (version != 1) return unrecognized(version);
  if (type == kind_name(EventKind::Unrecognized)) return unrecognized(1);

  // A type this build has no kind for is unrecognized whatever the payload holds: nothing to parse.
  const auto kind = kind_from_name(type);
  if (!kind) return unrecognized(1);

  // Reading the payload into its type copies and walks parts of it, so nothing deeper than the
  // stored bound is built: a known member cut there no longer has its type and the payload is
  // unrecognised; an unknown one is skipped as always. The document is read in place under its
  // kind, as the tagged form {"payload", "type"} would be.
  auto document = read_json_skipping_deep(payload, kMaxStoredJsonDepth);
  if (!document) return unrecognized(1);

  auto read = EventPayload::read_payload(*kind, *document);
  if (!read) return unrecognized(1);
  return std::move(*read);
}

}  // namespace zephalt::core::events
