// Event payloads: the page's form, members in their declared order.

#include "payload_codec.hpp"

namespace zephalt::core::events {

using namespace payload_codec;

ordered_json EventPayload::page_payload() const {
  return std::visit([](const auto& payload) { return write_payload<ordered_json>(payload); }, value_);
}

}  // namespace zephalt::core::events
