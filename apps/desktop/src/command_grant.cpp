/*
 * Decides which command calls a page may make and what happens when it navigates. refuse_call
 * tests the name against the grant list first, then the window and page the call came from, and
 * returns either the refusal text or nothing when the call may go ahead. navigation_verdict is
 * separate but relies on the same is_app_page test to recognize the application's own pages.
 */
#include "zephalt/desktop/command_grant.hpp"

#include <algorithm>
#include <array>

#include "zephalt/base/text.hpp"
#include "zephalt/desktop/host_commands.hpp"
#include "zephalt/desktop/manifest.hpp"

namespace zephalt::desktop {
namespace {

// Order matters: app_commands() returns the leading part of this array, so application commands
// must stay ahead of the "plugin:" entries. Adding one means raising both the array size and
// kAppCommandCount. A size larger than the list would leave empty names at the end, and an empty
// call name would then count as granted.
constexpr std::array<std::string_view, 54> kGranted{
    "approval_decide",
    "approval_list",
    "boot",
    "diagnostics_get",
    "diagnostics_open_data_dir",
    "diagnostics_open_log_dir",
    "events_recent",
    "events_subscribe",
    "events_unsubscribe",
    "permission_profiles_list",
    "permission_settings_get",
    "permission_settings_update",
    "providers_detect",
    "providers_list",
    "secure_store_check",
    "settings_get",
    "settings_update",
    "shells_list",
    "terminal_ack",
    "terminal_attach",
    "terminal_close",
    "terminal_create",
    "terminal_detach",
    "terminal_list",
    "terminal_resize",
    "terminal_restart",
    "terminal_set_active",
    "terminal_write",
    "terminals_running",
    "thread_archive",
    "thread_create",
    "thread_get",
    "thread_interrupt",
    "thread_list",
    "thread_messages",
    "thread_options",
    "thread_rename",
    "thread_resume",
    "thread_send",
    "thread_set_permission_mode",
    "thread_stop",
    "thread_stream",
    "thread_tool_calls",
    "window_ready",
    "workspace_activate",
    "workspace_active",
    "workspace_list",
    "workspace_open_dialog",
    "workspace_remove",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|set_theme",
};
// With the 5 plugin entries after them this makes the 54 above.
constexpr std::size_t kAppCommandCount = 49;

// The host's facilities; a call to one of their commands that is not granted is "not allowed".
constexpr std::array<std::string_view, 11> kHostFacilities{"app",  "dialog",    "event", "image",   "menu",  "opener",
                                                           "path", "resources", "tray",  "webview", "window"};

std::string not_allowed(std::string_view name) { return "Command " + core::shown_value(name) + " not allowed by ACL"; }

}  // namespace

std::span<const std::string_view> app_commands() { return std::span(kGranted).first(kAppCommandCount); }
std::span<const std::string_view> granted_commands() { return kGranted; }

bool is_app_page(std::string_view uri) noexcept {
  const std::string_view origin = kAppOrigin;
  // The size test keeps the index in range. The slash is required so that a longer host name that
  // merely begins with the origin does not match; the bare origin without a slash does not match
  // either.
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

std::string not_found_text(std::string_view name) {
  if (name.starts_with("plugin:")) {
    const std::string_view rest = name.substr(7);
    // Without a '|', find() returns npos and substr takes the whole rest. "plugin:shell|open" and
    // "plugin:shell" both name shell.
    return "plugin " + core::shown_value(rest.substr(0, rest.find('|'))) + " not found";
  }
  return "Command " + core::shown_value(name) + " not found";
}

std::optional<std::string> refuse_call(std::string_view name, const CallOrigin& origin,
                                       std::span<const std::string_view> extra_granted) {
  const bool granted = std::ranges::find(kGranted, name) != kGranted.end() ||
                       std::ranges::find(extra_granted, name) != extra_granted.end();
  // An ungranted "plugin:event|other" is "not allowed", because event is a host facility, while
  // "plugin:other|x" and a plain "other" are "not found". Names in extra_granted pass this step
  // but still face the window and page check below.
  if (!granted) {
    if (name.starts_with("plugin:")) {
      const std::string_view rest = name.substr(7);
      const std::string_view facility = rest.substr(0, rest.find('|'));
      if (std::ranges::find(kHostFacilities, facility) == kHostFacilities.end()) return not_found_text(name);
      return not_allowed(name);
    }
    return not_found_text(name);
  }
  // The grant names no web-view labels, so only the window and the page are checked.
  if (origin.window_label != kMainWindowLabel || !is_app_page(origin.page_uri)) {
    return not_allowed(name);
  }
  return std::nullopt;
}

}  // namespace zephalt::desktop

namespace zephalt::desktop {

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool user_gesture) noexcept {
  // An application page asked for in a new window is not loaded; it goes on to the gesture and
  // scheme tests like any other address.
  if (!new_window && is_app_page(uri)) return NavigationVerdict::Load;
  if (!user_gesture) return NavigationVerdict::Refuse;
  const auto colon = uri.find(':');
  // An address with no colon, or with nothing after it, such as "mailto:", is refused.
  if (colon == std::string_view::npos || colon + 1 == uri.size()) return NavigationVerdict::Refuse;
  const std::string scheme = core::ascii_lower(uri.substr(0, colon));
  for (std::string_view allowed : {"http", "https", "mailto", "tel"}) {
    if (scheme == allowed) return NavigationVerdict::OpenExternally;
  }
  return NavigationVerdict::Refuse;
}

}  // namespace zephalt::desktop
