#include "zephalt/desktop/settings_commands.hpp"

#include "core_access.hpp"
#include "zephalt/core/settings.hpp"

namespace zephalt::desktop {

CommandResult settings_get(AppState& state, const CommandCall& /*call*/) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  auto settings = with_connection(**core, [](core::Connection& conn) { return core::Settings::load(conn); });
  if (!settings) return std::unexpected(log_command_failure("settings_get", std::move(settings).error()));
  return settings->serialize();
}

CommandResult settings_update(AppState& state, const CommandCall& call) {
  auto patch = command_arg_value<core::SettingsPatch>(call, "settings_update", "patch");
  if (!patch) return std::unexpected(std::move(patch).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  core::CoreRuntime& runtime = **core;
  auto settings = with_connection(runtime, [&](core::Connection& conn) {
    return core::update_settings(conn, event_bus(runtime), *patch);
  });
  if (!settings) return std::unexpected(log_command_failure("settings_update", std::move(settings).error()));
  return settings->serialize();
}

}  // namespace zephalt::desktop
