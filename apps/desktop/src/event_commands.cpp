/*
 * Serves stored event history page by page and live events over a channel. events_recent reads
 * from the event log, while events_subscribe hands the event bus a callback that writes each
 * envelope to the caller's channel. The map in AppState holds one subscription id for each webview
 * label, guarded by its mutex, and both subscribing and unsubscribing go through it.
 */
#include "zephalt/desktop/event_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zephalt/core/runtime.hpp"

namespace zephalt::desktop {

core::ZepError invalid_cursor_error() {
  return core::ZepError(core::ErrorKind::Validation, "invalid_cursor", "The history cursor is invalid.");
}

CommandResult events_recent(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "events_recent";
  const auto limit = ZEP_TRY(command_arg_value<std::uint32_t>(call, kName, "limit"));
  const auto before_seq = ZEP_TRY(command_arg_value<std::optional<std::int64_t>>(call, kName, "beforeSeq"));
  // An absent cursor passes and reaches the log as an empty optional; a cursor of 0 or below is
  // refused before the core is asked for.
  if (before_seq && *before_seq < 1) return std::unexpected(unlogged(invalid_cursor_error()));
  const auto core = ZEP_TRY(state.core());
  const auto page = ZEP_TRY(logged(kName, core::EventLog::recent(*core, limit, before_seq)));

  // "[" envelope "," envelope ... "]", each envelope in its page form.
  std::string text = "[";
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i > 0) text += ',';
    ZEP_TRY(logged(kName, page[i].serialize(text)));
  }
  text += ']';
  // With exceptions off, bad text gives a discarded value, which the next test turns into a logged
  // serialization error.
  auto answer = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    return std::unexpected(log_command_failure(
        kName, core::ZepError::serialization(core::JsonError("the history page is not valid JSON"))));
  }
  return answer;
}

// The callback owns the channel handle, so the channel lives as long as the subscription. Its
// result is false when the envelope can't be serialized or the channel refuses the text.
core::events::EventCallback events_subscribe_callback(ChannelHandle channel) {
  return [channel = std::move(channel)](const core::events::EventEnvelope& envelope) -> bool {
    std::string text;
    if (!envelope.serialize(text)) return false;
    return channel->send_text(text);
  };
}

CommandResult events_subscribe(AppState& state, const CommandCall& call) {
  auto channel = ZEP_TRY(command_arg_value<ChannelHandle>(call, "events_subscribe", "onEvent"));
  const auto core = ZEP_TRY(state.core());
  core::events::EventBus& bus = core->events();

  // The new subscription starts before the old one ends, so a window that subscribes again has no
  // gap between them.
  const std::uint64_t id = bus.subscribe(events_subscribe_callback(std::move(channel)));
  std::optional<std::uint64_t> replaced;
  {
    std::lock_guard lock(state.event_subscriptions_mutex);
    // For a label that already holds id 4, a new id 7 is not inserted; the exchange stores 7 and
    // puts 4 in replaced, to be unsubscribed once the lock is released.
    auto [entry, inserted] = state.event_subscriptions.try_emplace(call.webview_label, id);
    if (!inserted) replaced = std::exchange(entry->second, id);
  }
  if (replaced) bus.unsubscribe(*replaced);
  return nlohmann::ordered_json(id);
}

CommandResult events_unsubscribe(AppState& state, const CommandCall& call) {
  const auto id = ZEP_TRY(command_arg_value<std::uint64_t>(call, "events_unsubscribe", "id"));
  {
    std::lock_guard lock(state.event_subscriptions_mutex);
    auto entry = state.event_subscriptions.find(call.webview_label);
    // Only the id now held for the calling window is accepted. A replaced id, or one belonging to
    // another window, answers false and leaves the map as it was.
    if (entry == state.event_subscriptions.end() || entry->second != id) return nlohmann::ordered_json(false);
    state.event_subscriptions.erase(entry);
  }
  const auto core = ZEP_TRY(state.core());
  return nlohmann::ordered_json(core->events().unsubscribe(id));
}

}  // namespace zephalt::desktop
