// Event payloads: the stored text, written straight without a tree.

#include "payload_codec.hpp"

namespace zephalt::core::events {

using namespace payload_codec;

Result<std::string> EventPayload::storage_text() const {
  std::string out;
  out.reserve(128);
  const bool written = std::visit([&](const auto& payload) { return append_payload_text(out, payload); }, value_);
  if (!written) return fail(ZepError::serialization(JsonError("payload text is not valid UTF-8")));
  return out;
}

}  // namespace zephalt::core::events
