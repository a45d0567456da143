/*
 * Answers the desktop commands for permission profiles, approvals and permission modes. Each
 * handler decodes its arguments, if it has any, then asks the state for permission access, calls
 * the core or the service through it, and turns the result into JSON. A failing step ends the
 * command there, so a malformed argument is reported before permission access is even looked up.
 * Values from a fixed vocabulary go through name_arg, which turns decoding problems into
 * invalid-argument errors naming the key and the command.
 */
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
  const auto value = ZEP_TRY(command_arg_value<std::optional<nlohmann::json>>(call, command, key));
  // An optional key treats null like absence, and both give an empty optional. A required key
  // fails here only when absent: a null value goes on to name_from_value, whose error text then
  // explains the refusal.
  if (!value || (!required && value->is_null())) {
    if (!required) return std::optional<E>();
    return std::unexpected(
        CommandError::invalid_args(invalid_args_text(key, command, "missing required key " + std::string(key))));
  }
  auto name = perm::name_from_value<E>(*value);
  if (!name) return std::unexpected(CommandError::invalid_args(invalid_args_text(key, command, name.error())));
  return std::optional<E>(*name);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::ordered_json views_json(const std::vector<perm::ApprovalView>& views) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& view : views) out.push_back(perm::to_json_value(view));
  return out;
}

}  // namespace

CommandResult permission_profiles_list(AppState& state, const CommandCall& /*call*/) {
  const auto access = ZEP_TRY(state.require_permissions());
  auto list = ZEP_TRY(logged("permission_profiles_list", permissions::list_profiles_json(*access.core)));
  return list;
}

CommandResult approval_list(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "approval_list";
  // Without a status in the call, list_approvals receives an empty optional.
  const auto status = ZEP_TRY(name_arg<perm::ApprovalStatus>(call, kCommand, "status", false));
  const auto access = ZEP_TRY(state.require_permissions());
  auto views = ZEP_TRY(logged(kCommand, access.service->list_approvals(status)));
  return views_json(views);
}

CommandResult approval_decide(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "approval_decide";
  const auto request_id = ZEP_TRY(string_command_arg(call, kCommand, "requestId"));
  // With required set, name_arg either fails or returns a filled optional, which is why the
  // decision can be dereferenced below without a check. The mode arguments further down rely on
  // the same rule.
  const auto decision = ZEP_TRY(name_arg<perm::ApprovalDecision>(call, kCommand, "decision", true));
  const auto access = ZEP_TRY(state.require_permissions());
  auto view = ZEP_TRY(logged(kCommand, access.service->decide(request_id, *decision)));
  return perm::to_json_value(view);
}

CommandResult permission_settings_get(AppState& state, const CommandCall& /*call*/) {
  const auto access = ZEP_TRY(state.require_permissions());
  auto settings = ZEP_TRY(logged("permission_settings_get", access.service->settings()));
  return perm::to_json_value(settings);
}

CommandResult permission_settings_update(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "permission_settings_update";
  const auto mode = ZEP_TRY(name_arg<perm::PermissionMode>(call, kCommand, "defaultMode", true));
  const auto profile_id = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kCommand, "profileId"));
  // A missing confirmBypass counts as false when it reaches the service, so a confirmation has to
  // be sent explicitly. A missing profileId is passed on as an empty optional.
  const auto confirm = ZEP_TRY(command_arg_value<std::optional<bool>>(call, kCommand, "confirmBypass"));
  const auto access = ZEP_TRY(state.require_permissions());
  auto settings =
      ZEP_TRY(logged(kCommand, access.service->set_default_mode(*mode, profile_id, confirm.value_or(false))));
  return perm::to_json_value(settings);
}

CommandResult thread_set_permission_mode(AppState& state, const CommandCall& call) {
  constexpr std::string_view kCommand = "thread_set_permission_mode";
  const auto thread_id = ZEP_TRY(string_command_arg(call, kCommand, "threadId"));
  const auto mode = ZEP_TRY(name_arg<perm::PermissionMode>(call, kCommand, "mode", true));
  const auto confirm = ZEP_TRY(command_arg_value<std::optional<bool>>(call, kCommand, "confirmBypass"));
  const auto profile_id = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kCommand, "profileId"));
  const auto access = ZEP_TRY(state.require_permissions());
  auto view =
      ZEP_TRY(logged(kCommand, access.service->set_thread_mode(thread_id, *mode, confirm.value_or(false), profile_id)));
  // Only the shown part of the service's answer goes back to the caller; it is moved out because
  // the view ends here.
  return std::move(view.shown);
}

}  // namespace zephalt::desktop
