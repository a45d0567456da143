/*
 * Reads and patches the stored settings for the page, going through the core both times.
 */
#include "zephalt/desktop/settings_commands.hpp"

#include "zephalt/core/runtime.hpp"
#include "zephalt/core/settings.hpp"

namespace zephalt::desktop {

CommandResult settings_get(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  return ZEP_TRY(logged("settings_get", core::load_settings(*core))).serialize();
}

// The patch is parsed before the core is asked for, so a malformed patch is reported as such even
// while the core is unavailable.
CommandResult settings_update(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "settings_update";
  const auto patch = ZEP_TRY(command_arg_value<core::SettingsPatch>(call, kName, "patch"));
  const auto core = ZEP_TRY(state.core());
  return ZEP_TRY(logged(kName, core::update_settings(*core, patch))).serialize();
}

}  // namespace zephalt::desktop
