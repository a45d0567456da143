#include "zephalt/desktop/permission_commands.hpp"

#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/profiles.hpp"

namespace zephalt::desktop {

CommandResult permission_profiles_list(AppState& state, const CommandCall& /*call*/) {
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto list = permissions::list_profiles_json(*access->core);
  if (!list) return std::unexpected(log_command_failure("permission_profiles_list", std::move(list).error()));
  return std::move(*list);
}

}  // namespace zephalt::desktop
