#include "zephalt/core/events/writer.hpp"

namespace zephalt::core::events {

Result<EventEnvelope> EventBatch::append(NewEvent event) {
  EventEnvelope envelope = ZEP_TRY(EventStore::append(*conn_, std::move(event)));
  envelopes_.push_back(envelope);
  return envelope;
}

Result<EventEnvelope> EventBatch::append_for_workspace(std::string_view workspace_id, EventPayload payload) {
  EventEnvelope envelope = ZEP_TRY(EventStore::append_for_workspace(*conn_, workspace_id, std::move(payload)));
  envelopes_.push_back(envelope);
  return envelope;
}

}  // namespace zephalt::core::events
