#pragma once
// Turning a stored event (its type, version and payload text) back into a payload. Never fails:
// whatever this build cannot read becomes Unrecognized with the stored type and version.

#include <cstdint>
#include <string_view>

#include "zephalt/core/events/payload.hpp"

namespace zephalt::core::events {

// 1. a version other than 1: Unrecognized {type, version}, the payload is not parsed;
// 2. the type "unrecognized": Unrecognized {"unrecognized", 1}, the payload is not read;
// 3. payload text that is not one JSON document: Unrecognized {type, 1};
// 4. otherwise {"payload": document, "type": type} is read with EventPayload::deserialize, and
//    any failure gives Unrecognized {type, 1}.
// Writes no log record and keeps no state.
[[nodiscard]] EventPayload decode_payload(std::string_view type, std::uint32_t version, std::string_view payload);

}  // namespace zephalt::core::events
