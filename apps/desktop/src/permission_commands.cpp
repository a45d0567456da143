#include "zephalt/desktop/permission_commands.hpp"

#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/profiles.hpp"
#include "zephalt/permissions/service.hpp"

namespace zephalt::desktop {
namespace {

namespace perm = permissions;

// A vocabulary value given as its name or as the one-member object of its name with null; `none`
// when the key is absent (or null, where that is allowed).
template <typename E>
ArgResult<std::optional<E>> name_arg(const CommandCall& call, std::string_view command, std::string_view key,
                                     bool required) {
  auto value = command_arg_value<std::optional<nlohmann::json>>(call, command, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value || (!required && (*value)->is_null())) {
    if (!required) return std::optional<E>();
    return std::unexpected(
        CommandError::invalid_args(invalid_args_text(key, command, "missing required key " + std::string(key))));
  }
  auto name = perm::name_from_value<E>(**value);
  if (!name) return std::unexpected(CommandError::invalid_args(invalid_args_text(key, command, name.error())));
  return std::optional<E>(*name);
}

nlohmann::ordered_json views_json(const std::vector<perm::ApprovalView>& views) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& view : views) out.push_back(perm::to_json_value(view));
  return out;
}

}  // namespace

CommandResult permission_profiles_list(AppState& state, const CommandCall& /*call*/) {
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto list = permissions::list_profiles_json(*access->core);
  if (!list) return std::unexpected(log_command_failure("permission_profiles_list", std::move(list).error()));
  return std::move(*list);
}

CommandResult approval_list(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "approval_list";
  auto status = name_arg<perm::ApprovalStatus>(call, kCommand, "status", false);
  if (!status) return std::unexpected(std::move(status).error());
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto views = access->service->list_approvals(*status);
  if (!views) return std::unexpected(log_command_failure(kCommand, std::move(views).error()));
  return views_json(*views);
}

CommandResult approval_decide(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "approval_decide";
  auto request_id = string_command_arg(call, kCommand, "requestId");
  if (!request_id) return std::unexpected(std::move(request_id).error());
  auto decision = name_arg<perm::ApprovalDecision>(call, kCommand, "decision", true);
  if (!decision) return std::unexpected(std::move(decision).error());
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto view = access->service->decide(*request_id, **decision);
  if (!view) return std::unexpected(log_command_failure(kCommand, std::move(view).error()));
  return perm::to_json_value(*view);
}

CommandResult permission_settings_get(AppState& state, const CommandCall& /*call*/) {
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto settings = access->service->settings();
  if (!settings) return std::unexpected(log_command_failure("permission_settings_get", std::move(settings).error()));
  return perm::to_json_value(*settings);
}

CommandResult permission_settings_update(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "permission_settings_update";
  auto mode = name_arg<perm::PermissionMode>(call, kCommand, "defaultMode", true);
  if (!mode) return std::unexpected(std::move(mode).error());
  auto profile_id = command_arg_value<std::optional<std::string>>(call, kCommand, "profileId");
  if (!profile_id) return std::unexpected(std::move(profile_id).error());
  auto confirm = command_arg_value<std::optional<bool>>(call, kCommand, "confirmBypass");
  if (!confirm) return std::unexpected(std::move(confirm).error());
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto settings = access->service->set_default_mode(**mode, *profile_id, confirm->value_or(false));
  if (!settings) return std::unexpected(log_command_failure(kCommand, std::move(settings).error()));
  return perm::to_json_value(*settings);
}

CommandResult thread_set_permission_mode(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "thread_set_permission_mode";
  auto thread_id = string_command_arg(call, kCommand, "threadId");
  if (!thread_id) return std::unexpected(std::move(thread_id).error());
  auto mode = name_arg<perm::PermissionMode>(call, kCommand, "mode", true);
  if (!mode) return std::unexpected(std::move(mode).error());
  auto confirm = command_arg_value<std::optional<bool>>(call, kCommand, "confirmBypass");
  if (!confirm) return std::unexpected(std::move(confirm).error());
  auto profile_id = command_arg_value<std::optional<std::string>>(call, kCommand, "profileId");
  if (!profile_id) return std::unexpected(std::move(profile_id).error());
  auto access = state.require_permissions();
  if (!access) return std::unexpected(std::move(access).error());
  auto view = access->service->set_thread_mode(*thread_id, **mode, confirm->value_or(false), *profile_id);
  if (!view) return std::unexpected(log_command_failure(kCommand, std::move(view).error()));
  return std::move(view->shown);
}

}  // namespace zephalt::desktop
