/*
 * Maps a command name from the page to the function that answers it and returns that function's
 * JSON or error unchanged. Three commands are answered here, since they need only the start-up
 * state or the window: boot, window_ready and the theme plugin call. The rest go to the settings,
 * event, workspace and terminal handlers, which get the state, the attachment table or both. A new
 * command needs its own line in the chain, or the page is told that it was not found.
 */
#include "zephalt/desktop/standin_dispatch.hpp"

#include "zephalt/core/app_info.hpp"
#include "zephalt/desktop/event_commands.hpp"
#include "zephalt/desktop/manifest.hpp"
#include "zephalt/desktop/settings_commands.hpp"
#include "zephalt/desktop/terminal_attachments.hpp"
#include "zephalt/desktop/terminal_commands.hpp"
#include "zephalt/desktop/workspace_commands.hpp"

namespace zephalt::desktop {
namespace {

// Works without a core, so the page can still learn why start-up failed.
nlohmann::ordered_json boot_response(const AppState& state) {
  const core::AppInfo info = core::AppInfo::current(kAppVersion, core::ReleaseChannel::Beta);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["info"] = {{"version", info.version},
                 {"channel", std::string(core::enum_name(info.channel))},
                 {"platform", info.platform},
                 {"arch", info.arch}};
  // The key is present in both cases, with null meaning that no error was recorded. Null is
  // wrapped in ordered_json so that both branches have one type.
  out["startupError"] = state.startup_error ? state.startup_error->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

// Null removes the window's own theme choice, "dark" passes true and "light" passes false. Other
// text is refused before the window is touched.
CommandResult set_theme(const CommandCall& call, WindowControl& window) {
  constexpr std::string_view kName = "plugin:window|set_theme";
  auto value = command_arg_value<std::optional<std::string>>(call, kName, "value");
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) {
    window.set_theme(std::nullopt);
  } else if (**value == "dark" || **value == "light") {
    window.set_theme(**value == "dark");
  } else {
    return std::unexpected(CommandError::invalid_args(
        invalid_args_text("value", kName, "unknown variant `" + **value + "`, expected `light` or `dark`")));
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

// For "plugin:window|set_title" the seven-character prefix is cut, the text up to the bar is kept,
// and the message names plugin window. Without a bar, find returns npos and the whole rest is
// taken as the plugin name.
CommandError command_not_found(std::string_view name) {
  if (name.starts_with("plugin:")) {
    const std::string_view rest = name.substr(7);
    return CommandError::invalid_args("plugin " + std::string(rest.substr(0, rest.find('|'))) + " not found");
  }
  return CommandError::invalid_args("Command " + std::string(name) + " not found");
}

CommandResult dispatch_standin(std::string_view name, const CommandCall& call, AppState& state, TerminalViews& views,
                               WindowControl& window) {
  if (name == "boot") return boot_response(state);
  if (name == "window_ready") {
    window.show();
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "plugin:window|set_theme") return set_theme(call, window);
  if (name == "settings_get") return settings_get(state, call);
  if (name == "settings_update") return settings_update(state, call);
  if (name == "events_recent") return events_recent(state, call);
  if (name == "events_subscribe") return events_subscribe(state, call);
  if (name == "events_unsubscribe") return events_unsubscribe(state, call);
  if (name == "workspace_list") return workspace_list(state, call);
  if (name == "workspace_active") return workspace_active(state, call);
  if (name == "workspace_activate") return workspace_activate(state, call);
  if (name == "shells_list") return shells_list(state, call);
  if (name == "terminal_list") return terminal_list(state, call);
  if (name == "terminals_running") return terminals_running(state, call);
  if (name == "terminal_set_active") return terminal_set_active(state, call);
  if (name == "terminal_create") return terminal_create(state, call);
  if (name == "terminal_attach") return terminal_attach(state, views, call);
  if (name == "terminal_detach") return terminal_detach(state, views, call);
  // Takes no state, because an acknowledgement touches only the attachment table and so needs no
  // core.
  if (name == "terminal_ack") return terminal_ack(views, call);
  if (name == "terminal_write") return terminal_write(state, call);
  if (name == "terminal_resize") return terminal_resize(state, call);
  return std::unexpected(command_not_found(name));
}

}  // namespace zephalt::desktop
