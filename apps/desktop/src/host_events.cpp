/*
 * Carries named events between pages: a page registers a channel as a listener, and an emit sends
 * the event to the listeners that match. HostEvents::call picks the handler by command name, and
 * the handlers check their arguments before touching the listener table. The table and the id
 * counter are guarded by one mutex, which is released while messages are sent. A new page load
 * empties the table.
 */
#include "zephalt/desktop/host_events.hpp"

#include <algorithm>
#include <vector>

namespace zephalt::desktop {
namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kEmit = "plugin:event|emit";
constexpr std::string_view kEmitTo = "plugin:event|emit_to";

// An event name: letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

ArgResult<std::string> event_arg(const CommandCall& call, std::string_view command) {
  auto event = string_command_arg(call, command, "event");
  if (!event) return event;
  if (!valid_event_name(*event)) {
    return std::unexpected(CommandError::invalid_args(invalid_args_text(
        "event", command, "an event name holds only letters, digits and the characters -, /, : and _")));
  }
  return event;
}

// A target: absent, null or "any" for any window; a window label as text; or {"kind", "label"}
// as the page-side library writes it ("Any" or a kind with a label).
ArgResult<std::optional<std::string>> target_arg(const CommandCall& call, std::string_view command) {
  // Two kinds of nothing must be kept apart: an error means the argument couldn't be read, while a
  // successful empty optional means no restriction to one window.
  auto value = command_arg_value<std::optional<nlohmann::json>>(call, command, "target");
  if (!value) return std::unexpected(std::move(value).error());
  const auto refuse = [&] {
    return std::unexpected(CommandError::invalid_args(
        invalid_args_text("target", command, "expected a window label, {\"kind\", \"label\"} or null")));
  };
  if (!*value || (*value)->is_null()) return std::optional<std::string>();
  const nlohmann::json& target = **value;
  if (target.is_string()) return std::optional<std::string>(target.get<std::string>());
  if (!target.is_object()) return refuse();
  const auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return refuse();
  if (*kind == "Any") return std::optional<std::string>();
  const auto label = target.find("label");
  if (label == target.end() || !label->is_string()) return refuse();
  // Apart from "Any", the kind is checked to be text but not kept: {"kind": "Window", "label":
  // "main"} gives the same target as the plain text "main".
  return std::optional<std::string>(label->get<std::string>());
}

}  // namespace

// An empty optional means the name is none of the four event commands, which differs from a
// command that was recognised and failed.
std::optional<CommandResult> HostEvents::call(std::string_view name, const CommandCall& call) {
  if (name == kListen) return listen(call);
  if (name == kUnlisten) return unlisten(call);
  if (name == kEmit) return emit(call, false);
  if (name == kEmitTo) return emit(call, true);
  return std::nullopt;
}

// The id counter is not reset, so a late unlisten from the earlier page does not hit a new
// listener that was given the same number.
void HostEvents::page_load_started() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

CommandResult HostEvents::listen(const CommandCall& call) {
  auto event = event_arg(call, kListen);
  if (!event) return std::unexpected(std::move(event).error());
  auto target = target_arg(call, kListen);
  if (!target) return std::unexpected(std::move(target).error());
  auto channel = command_arg_value<ChannelHandle>(call, kListen, "handler");
  if (!channel) return std::unexpected(std::move(channel).error());
  // The lock is taken only after all three arguments were read, so a refused call uses up no id
  // and stores nothing.
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  listeners_.emplace(id, Listener{std::move(*event), std::move(*target), std::move(*channel)});
  return nlohmann::ordered_json(id);
}

CommandResult HostEvents::unlisten(const CommandCall& call) {
  auto event = event_arg(call, kUnlisten);
  if (!event) return std::unexpected(std::move(event).error());
  auto id = command_arg_value<std::uint32_t>(call, kUnlisten, "eventId");
  if (!id) return std::unexpected(std::move(id).error());
  std::lock_guard lock(mutex_);
  // The id and the event name must both match. A listener that is already gone is no error: the
  // answer is null either way.
  if (auto found = listeners_.find(*id); found != listeners_.end() && found->second.event == *event) {
    listeners_.erase(found);
  }
  return nlohmann::ordered_json(nullptr);
}

// Works in three steps: copy the matching channels under the lock, send without it, then take it
// again to drop listeners whose send failed. With to_target false the target argument isn't read
// at all.
CommandResult HostEvents::emit(const CommandCall& call, bool to_target) {
  const std::string_view command = to_target ? kEmitTo : kEmit;
  std::optional<std::string> target;
  if (to_target) {
    auto read = target_arg(call, command);
    if (!read) return std::unexpected(std::move(read).error());
    target = std::move(*read);
  }
  auto event = event_arg(call, command);
  if (!event) return std::unexpected(std::move(event).error());
  auto payload = command_arg_value<std::optional<nlohmann::json>>(call, command, "payload");
  if (!payload) return std::unexpected(std::move(payload).error());

  // Channels are sent to outside the lock; a listener whose page is gone is dropped afterwards.
  std::vector<std::pair<std::uint32_t, ChannelHandle>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.event != *event) continue;
      // A listener is skipped only when both sides name a target and the two differ. An emit to
      // "main" passes over a listener for "settings" but reaches one registered without a target,
      // and a plain emit reaches both.
      if (target && listener.target && *listener.target != *target) continue;
      // The copied handle stays usable even if the listener is removed before its turn to be sent
      // to.
      receivers.emplace_back(id, listener.channel);
    }
  }
  std::vector<std::uint32_t> gone;
  // One message; only its listener id differs from one receiver to the next.
  nlohmann::json message = {{"event", *event}, {"id", 0}, {"payload", payload->value_or(nullptr)}};
  for (const auto& [id, channel] : receivers) {
    message["id"] = id;
    // The replace handler substitutes invalid UTF-8; the default one would throw out of the
    // command.
    if (!channel->send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      gone.push_back(id);
    }
  }
  if (!gone.empty()) {
    std::lock_guard lock(mutex_);
    // Erasing by id does nothing if an unlisten or a page load removed the listener in the
    // meantime.
    for (std::uint32_t id : gone) listeners_.erase(id);
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace zephalt::desktop
