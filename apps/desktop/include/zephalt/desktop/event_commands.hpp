#pragma once
// The event log for the page: the history page by page, and one live feed per web view on a
// page-side channel ("onEvent"), one envelope's JSON text per message.

#include <cstdint>
#include <string_view>

#include "zephalt/core/events/bus.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/channel.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// "limit" (unsigned 32-bit), "beforeSeq" (signed 64-bit, optional): a JSON array of envelopes,
// newest first. Worker pool.
[[nodiscard]] CommandResult events_recent(AppState& state, const CommandCall& call);
// "onEvent" (a channel): the new feed's bus identifier; replaces the web view's earlier feed.
// Main thread.
[[nodiscard]] CommandResult events_subscribe(AppState& state, const CommandCall& call);
// "id" (unsigned 64-bit): true when the web view's current feed had this id and was still on the
// bus; false otherwise. Main thread.
[[nodiscard]] CommandResult events_unsubscribe(AppState& state, const CommandCall& call);

// The feed subscriber: writes each envelope as JSON text and sends it on the channel; false (so
// the bus drops it) when the envelope cannot be written or the send fails. Runs under the
// connection and bus locks, so it only serialises and sends.
[[nodiscard]] core::events::EventCallback events_subscribe_callback(ChannelHandle channel);

// "invalid_cursor" (Validation): "The history cursor is invalid."
[[nodiscard]] core::ZepError invalid_cursor_error();

}  // namespace zephalt::desktop
