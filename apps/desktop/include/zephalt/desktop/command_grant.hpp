#pragma once
// Which calls from a page may reach a command: the application's 49 commands and five of the
// host's own, granted to the window "main" on the application's own pages only.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zephalt::desktop {

// The application's commands, sorted by name.
[[nodiscard]] std::span<const std::string_view> app_commands();
// Every name granted to the window "main": the application's commands, then the host's five
// ("plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
// "plugin:window|set_theme").
[[nodiscard]] std::span<const std::string_view> granted_commands();

// Where a call comes from.
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  // The address of the page the calling web view shows.
  std::string_view page_uri;
};

// True for an address of the application's own pages ("zephalt://localhost/...").
[[nodiscard]] bool is_app_page(std::string_view uri) noexcept;

// Nothing when the call may go on; otherwise the refusal text the page receives:
// "Command {name} not allowed by ACL" (not granted to this window, or not from an app page),
// "Command {name} not found" (no facility knows the name), "plugin {facility} not found".
// `extra_granted` names further commands granted to "main" (the test host's own).
[[nodiscard]] std::optional<std::string> refuse_call(std::string_view name, const CallOrigin& origin,
                                                     std::span<const std::string_view> extra_granted = {});

// "plugin {facility} not found" for a "plugin:{facility}|..." name, else "Command {name} not found";
// each name cut to a short prefix.
[[nodiscard]] std::string not_found_text(std::string_view name);

}  // namespace zephalt::desktop

namespace zephalt::desktop {

enum class NavigationVerdict {
  Load,            // an application page, in the view itself
  OpenExternally,  // a followed link to the web, mail or a phone: the system's handler opens it
  Refuse,          // everything else: other schemes, dropped files, scripted navigations
};

// What the view does with a navigation to `uri`. `new_window`: the page asked for another window
// (target "_blank", or Ctrl or Shift held); `user_gesture`: the user followed a link.
[[nodiscard]] NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool user_gesture) noexcept;

}  // namespace zephalt::desktop
