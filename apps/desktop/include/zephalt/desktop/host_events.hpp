#pragma once
// The host's event facility, the four commands the page may call besides the application's own:
// "plugin:event|listen" ("event", "target", "handler" channel) answers a listener id;
// "plugin:event|unlisten" ("event", "eventId") answers null; "plugin:event|emit" ("event",
// "payload") and "plugin:event|emit_to" ("target", "event", "payload") send
// {"event", "id", "payload"} to every listener of that event (for emit_to, those listening on that
// window or on any) and answer null. A listener whose page is gone is dropped at its next event.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

class HostEvents {
 public:
  // Runs the facility's command `name` ("plugin:event|..."); nothing when the name is not one of
  // its four.
  [[nodiscard]] std::optional<CommandResult> call(std::string_view name, const CommandCall& call);
  // The page is loading anew: the listeners of the page before it are gone with its channels.
  void page_load_started();

 private:
  struct Listener {
    std::string event;
    // The window label it listens on; none: any.
    std::optional<std::string> target;
    ChannelHandle channel;
  };

  CommandResult listen(const CommandCall& call);
  CommandResult unlisten(const CommandCall& call);
  CommandResult emit(const CommandCall& call, bool to_target);

  std::mutex mutex_;
  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace zephalt::desktop
