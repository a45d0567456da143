// Event payloads: reading the page's form (an ordered tree).

#include "payload_codec.hpp"

namespace zephalt::core::events {

using namespace payload_codec;

Result<EventPayload> EventPayload::read_payload(EventKind kind, const ordered_json& payload) {
  return read_payload_in(kind, payload);
}
Result<EventPayload> EventPayload::deserialize(const ordered_json& tagged) { return deserialize_tagged(tagged); }

}  // namespace zephalt::core::events
