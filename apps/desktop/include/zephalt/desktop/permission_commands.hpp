#pragma once
// The permission commands. They run on the worker pool.

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// No arguments; answers every profile, the built-in ones first, then the stored Custom ones by
// name: [{"id", "name", "mode", "rules": [{"scope", "effect", "matcher"}], "builtin"}].
[[nodiscard]] CommandResult permission_profiles_list(AppState& state, const CommandCall& call);

// {"status"?: an approval status name (or its one-member object form); absent or null: every
// status}; answers the stored requests as approval views, newest first.
[[nodiscard]] CommandResult approval_list(AppState& state, const CommandCall& call);
// {"requestId", "decision"}; answers the request's approval view after the answer.
[[nodiscard]] CommandResult approval_decide(AppState& state, const CommandCall& call);
// No arguments; answers {"defaultMode", "defaultProfileId"}.
[[nodiscard]] CommandResult permission_settings_get(AppState& state, const CommandCall& call);
// {"defaultMode", "profileId"?, "confirmBypass"?}; answers the settings now in force.
[[nodiscard]] CommandResult permission_settings_update(AppState& state, const CommandCall& call);
// {"threadId", "mode", "confirmBypass"?, "profileId"?}; answers the thread's view after the change.
[[nodiscard]] CommandResult thread_set_permission_mode(AppState& state, const CommandCall& call);

}  // namespace zephalt::desktop
