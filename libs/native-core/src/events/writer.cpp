#include "zephalt/core/events/writer.hpp"

namespace zephalt::core::events {

Status EventBatch::append(NewEvent event) {
  envelopes_.push_back(ZEP_TRY(EventStore::append(*conn_, std::move(event))));
  return {};
}

Status EventBatch::append_for_workspace(std::string_view workspace_id, EventPayload payload) {
  envelopes_.push_back(ZEP_TRY(EventStore::append_for_workspace(*conn_, workspace_id, std::move(payload))));
  return {};
}

}  // namespace zephalt::core::events
