/*
 * Turns a normalized action and a permission mode into a policy decision. evaluate() first checks
 * the action's ids against the stored thread, evaluate_current() weighs the requested mode against
 * the stored one and keeps the stricter result, and evaluate_action() gathers the root folder,
 * assessment, live grants and profile that decide_policy() works from. Inside evaluate_action() a
 * failed lookup leaves its input empty instead of raising an error.
 */
#include "zephalt/permissions/service.hpp"

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/clock.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/workspaces.hpp"
#include "zephalt/permissions/assess.hpp"
#include "zephalt/permissions/evaluation.hpp"
#include "zephalt/permissions/store.hpp"

namespace zephalt::permissions {
namespace {

constexpr std::string_view kServiceTarget = "zephalt_permissions::service";

// Compares effects by their enum value, so Effect's enumerators must stay ordered from least to
// most strict.
int strictness(Effect effect) { return static_cast<int>(effect); }

}  // namespace

std::optional<std::string> CoreWorkspaceLookup::workspace(std::string_view workspace_id) {
  auto workspaces = core::list_workspaces(*core_);
  if (!workspaces) {
    core::log::warn(kServiceTarget, "permissions.workspace_lookup_failed", {{"error", workspaces.error().full_text()}});
    return std::nullopt;
  }
  for (const core::Workspace& workspace : *workspaces) {
    if (workspace.id != workspace_id) continue;
    auto folder = core::validate_workspace_folder(workspace.root_path);
    if (!folder) return std::nullopt;
    // The validated folder must still equal the stored root, component by component after folding;
    // if validation led to a different path, the workspace counts as having no folder.
    if (!core::components_equal(core::folded_components(*folder),
                                core::folded_components(std::filesystem::path(workspace.root_path)))) {
      return std::nullopt;
    }
    return folder->string();
  }
  return std::nullopt;
}

std::int64_t SystemClock::now_ms() {
  const std::int64_t ms = core::platform::system_now().millis();
  // A clock set before the epoch reads as 0, so callers never see a negative time.
  return ms < 0 ? 0 : ms;
}

// The four shared pointers and path_context.fs must not be null, since the methods dereference
// them unchecked.
PermissionService::PermissionService(std::shared_ptr<core::CoreRuntime> core,
                                     std::shared_ptr<WorkspaceLookup> workspace_lookup,
                                     std::shared_ptr<ThreadAccess> thread_access, std::shared_ptr<Clock> clock,
                                     PathContext path_context)
    : core_(std::move(core)),
      workspace_lookup_(std::move(workspace_lookup)),
      thread_access_(std::move(thread_access)),
      clock_(std::move(clock)),
      path_context_(path_context) {}

core::Result<std::optional<PermissionProfile>> PermissionService::find_profile(std::string_view id) {
  // Built-in profiles are tried first, so a custom profile with the same id is never returned. An
  // unknown id gives an empty optional, while an error means the custom profiles couldn't be read.
  if (auto builtin = builtin_profile(id)) return builtin;
  for (PermissionProfile& profile : ZEP_TRY(custom_profiles(*core_))) {
    if (profile.id == id) return std::optional<PermissionProfile>(std::move(profile));
  }
  return std::optional<PermissionProfile>();
}

core::Result<PermissionSettings> PermissionService::settings() {
  auto db = core_->lock_db();
  return load_settings(*db);
}

Evaluation PermissionService::evaluate_action(const NormalizedAction& action, PermissionMode mode) {
  // Stays empty when the id is malformed, the workspace has no usable folder or the path can't be
  // made canonical; the assessment then runs without a root.
  std::optional<std::string> root;
  if (core::is_valid_id(action.workspace_id)) {
    if (auto folder = workspace_lookup_->workspace(action.workspace_id)) {
      if (auto canonical = path_context_.fs->canonical(*folder)) root = std::move(*canonical);
    }
  }
  Evaluation out;
  out.assessment = assess_action(action.action, root, path_context_);
  out.evaluated_mode = mode;
  // Read once, so loading the grants and deciding the policy judge expiry at the same instant.
  const std::int64_t now = clock_->now_ms();

  std::vector<PermissionGrant> grants;
  {
    auto db = core_->lock_db();
    auto loaded = load_live_grants(*db, action.thread_id, action.workspace_id, now);
    // Released before the warning is logged and before settings() below takes the lock again.
    db.unlock();
    if (loaded) {
      grants = std::move(*loaded);
    } else {
      core::log::warn(kServiceTarget, "permissions.grants_unavailable", {{"error", loaded.error().full_text()}});
    }
  }

  // The profile in force. A thread whose own profile can't be read gets none (and so is denied):
  // falling back to the default profile could be more permissive than the thread's choice.
  std::optional<PermissionProfile> profile;
  if (mode == PermissionMode::Custom) {
    std::optional<std::string> id;
    if (auto stored = thread_access_->profile_id(action.thread_id)) {
      id = std::move(*stored);
      // A successful read with no profile id means the thread made no choice, and just that case
      // uses the default. A failed read skips this block and leaves id empty.
      if (!id) {
        if (auto prefs = settings()) id = prefs->default_profile_id;
      }
    }
    if (id) {
      // A profile whose base mode isn't Custom is treated like one that wasn't found.
      if (auto found = find_profile(*id); found && *found && (*found)->base_mode == PermissionMode::Custom) {
        profile = std::move(**found);
      }
    }
  }

  out.decision = decide_policy(PolicyInputs{action, out.assessment, mode, grants, profile ? &*profile : nullptr, now});
  return out;
}

Evaluation PermissionService::evaluate_current(const NormalizedAction& action, PermissionMode mode) {
  auto thread = thread_access_->thread(action.thread_id);
  // Without a readable thread there is no stored mode to compare, so the passed mode decides
  // alone.
  if (!thread || !*thread) return evaluate_action(action, mode);
  return evaluate_current(action, mode, (*thread)->permission_mode);
}

Evaluation PermissionService::evaluate_current(const NormalizedAction& action, PermissionMode mode,
                                               PermissionMode stored_mode) {
  Evaluation first = evaluate_action(action, mode);
  if (stored_mode == mode) return first;
  Evaluation second = evaluate_action(action, stored_mode);
  // With effect values 0 for the passed mode and 2 for the stored one, the second evaluation is
  // returned; on a tie the first is kept. evaluated_mode in the result tells which mode won.
  if (strictness(second.decision.effect) > strictness(first.decision.effect)) return second;
  return first;
}

PolicyDecision PermissionService::evaluate(const NormalizedAction& action, PermissionMode mode) {
  if (!validate_action_ids(action)) return invalid_identifiers_decision();
  // The action must belong to the thread it names: its workspace decides the root folder and the
  // grants that apply, so an id taken on trust could borrow another workspace's permissions.
  auto thread = thread_access_->thread(action.thread_id);
  // A failed read, a missing thread and a mismatched workspace or provider all end in the same
  // decision.
  if (!thread || !*thread || (*thread)->workspace_id != action.workspace_id ||
      (*thread)->provider_id != action.provider_id) {
    return invalid_identifiers_decision();
  }
  // The thread just read gives the stored mode too: one read serves both checks.
  return evaluate_current(action, mode, (*thread)->permission_mode).decision;
}

}  // namespace zephalt::permissions
