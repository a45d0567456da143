// Event payloads: reading the storage form (a sorted tree).

#include "payload_codec.hpp"

namespace zephalt::core::events {

using namespace payload_codec;

Result<EventPayload> EventPayload::read_payload(EventKind kind, const json& payload) {
  return read_payload_in(kind, payload);
}
Result<EventPayload> EventPayload::deserialize(const json& tagged) { return deserialize_tagged(tagged); }

}  // namespace zephalt::core::events
