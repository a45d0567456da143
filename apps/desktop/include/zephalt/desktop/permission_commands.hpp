#pragma once
// The permission commands. They run on the worker pool.

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// No arguments; answers every profile, the built-in ones first, then the stored Custom ones by
// name: [{"id", "name", "mode", "rules": [{"scope", "effect", "matcher"}], "builtin"}].
[[nodiscard]] CommandResult permission_profiles_list(AppState& state, const CommandCall& call);

}  // namespace zephalt::desktop
