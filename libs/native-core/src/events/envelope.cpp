/*
 * Builds the JSON object of an event for output; ordered_json keeps insertion order, so the order
 * of the assignments in to_json is the member order of the text.
 */
#include "zephalt/core/events/envelope.hpp"

namespace zephalt::core::events {
namespace {

// An absent id becomes null, so its key is still present under correlation.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json EventEnvelope::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["seq"] = seq;
  out["version"] = version;
  out["occurredAt"] = occurred_at;
  out["source"] = std::string(source_text(source));
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  ids["workspaceId"] = optional_text(correlation.workspace_id);
  ids["threadId"] = optional_text(correlation.thread_id);
  ids["missionId"] = optional_text(correlation.mission_id);
  ids["providerId"] = optional_text(correlation.provider_id);
  ids["requestId"] = optional_text(correlation.request_id);
  out["correlation"] = std::move(ids);
  // Adds type and payload to this same object, after the members above.
  payload.serialize(out);
  return out;
}

Status EventEnvelope::serialize(std::string& out) const {
  try {
    // dump throws on text that is not UTF-8; it runs before the append, so out is then unchanged.
    out += to_json().dump();
    return {};
  } catch (const nlohmann::json::exception& error) {
    return fail(ZepError::serialization(JsonError(error.what())));
  } catch (const std::exception& error) {
    return fail(ZepError::serialization(JsonError(error.what())));
  }
}

}  // namespace zephalt::core::events
