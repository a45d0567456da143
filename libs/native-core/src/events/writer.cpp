#include "zephalt/core/events/writer.hpp"

#include <algorithm>

namespace zephalt::core::events {
namespace {

// Chunk capacities double from the first to the last, which every later chunk keeps.
constexpr std::size_t kFirstChunk = 4;
constexpr std::size_t kLastChunk = 1024;

}  // namespace

Status EventBatch::append(NewEvent event) {
  keep(ZEP_TRY(EventStore::append(*conn_, std::move(event))));
  return {};
}

Status EventBatch::append_for_workspace(std::string_view workspace_id, EventPayload payload) {
  keep(ZEP_TRY(EventStore::append_for_workspace(*conn_, workspace_id, std::move(payload))));
  return {};
}

void EventBatch::keep(EventEnvelope envelope) {
  if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
    const std::size_t capacity = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity() * 2, kLastChunk);
    chunks_.emplace_back().reserve(capacity);
  }
  chunks_.back().push_back(std::move(envelope));
}

void EventBatch::publish(EventBus& bus) const {
  for (const auto& chunk : chunks_) bus.publish_all(chunk);
}

}  // namespace zephalt::core::events
