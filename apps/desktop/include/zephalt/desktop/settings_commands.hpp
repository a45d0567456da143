#pragma once
// The preference commands. Both run on the worker pool.

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// No arguments; answers the loaded settings {"theme", "motion", "density", "sidebarCollapsed"}.
[[nodiscard]] CommandResult settings_get(AppState& state, const CommandCall& call);
// Argument "patch" (a settings patch); answers the settings after the change.
[[nodiscard]] CommandResult settings_update(AppState& state, const CommandCall& call);

}  // namespace zephalt::desktop
