/*
 * Brings the application up: it settles the folders, starts logging, opens the core and then
 * builds the provider, permission and thread services on top. A failure to find the data folder or
 * to start the core does not end the start-up; it is kept in state.startup_error, state.runtime
 * stays unset, and the services are still built around the missing core. The order matters,
 * because starting the core may write to the log, the permission service needs the core, and the
 * thread runtime takes the permission service.
 */
#include "zephalt/desktop/setup.hpp"

#include <cstdio>
#include <utility>

#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/desktop/crash_log.hpp"
#include "zephalt/desktop/manifest.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/threads/provider_sync.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {
namespace {

constexpr std::string_view kSetupTarget = "zephalt_desktop_lib";
constexpr std::string_view kPermissionTarget = "zephalt_desktop_lib::permission_commands";

// The folder that stands in when no data folder can be located: one only this user can use (a
// shared temporary folder under a fixed name could be taken over by another user).
std::filesystem::path fallback_data_dir() {
  if (auto folder = core::platform::private_fallback_dir(); folder) return std::move(*folder);
  return std::filesystem::temp_directory_path() / "Zephalt";
}

// Steps 7 to 10: the folder, the lock, the database and its migrations, the core.
void start_core(AppState& state) {
  // The lambda runs at once and gives ZEP_TRY something to return from, since the outer function
  // is void. A failure to create the folder and a failure to open the core thus end up in the same
  // variable and are reported by the same code below.
  core::Result<std::shared_ptr<core::CoreRuntime>> started = [&]() -> core::Result<std::shared_ptr<core::CoreRuntime>> {
    ZEP_TRY(core::create_data_dir(state.paths.data_dir));
    return core::start_core(state.paths.data_dir, kAppVersion, core::ReleaseChannel::Beta);
  }();
  if (started) {
    state.runtime = std::move(*started);
    return;
  }
  const core::ZepError& error = started.error();
  core::log::error(kSetupTarget, "app.startup_failed",
                   {{"error_code", std::string(error.code())}, {"error", error.full_text()}});
  // The log gets the full error text, while this copy stays in the state, where the boot command
  // reads it for the page.
  state.startup_error = core::IpcError::from_error(error);
}

}  // namespace

// Sets the two callbacks that are called without a check, so options built by hand must set them
// as well. provider_registry may stay empty, because setup_app then builds a registry itself.
SetupOptions SetupOptions::standard() {
  SetupOptions options;
  options.resolve_data_dir = [] { return core::resolve_data_dir(); };
  options.expire_left_pending = [](permissions::PermissionService& service) -> core::Status {
    ZEP_TRY(service.expire_for_thread(std::nullopt, permissions::ExpireReason::ProcessRestarted));
    return {};
  };
  return options;
}

// Returns null when there is no core or when the leftover requests could not be expired. Expiry
// comes before the return, so no caller gets a service on which that step has failed.
std::shared_ptr<permissions::PermissionService> start_permission_engine(
    const std::shared_ptr<core::CoreRuntime>& core, const std::shared_ptr<permissions::ThreadAccessHandle>& access,
    const SetupOptions& options) {
  if (!core) return nullptr;
  auto service =
      std::make_shared<permissions::PermissionService>(core, std::make_shared<permissions::CoreWorkspaceLookup>(core),
                                                       access, std::make_shared<permissions::SystemClock>());
  if (auto expired = options.expire_left_pending(*service); !expired) {
    core::log::error(kPermissionTarget, "permissions.start_failed", {{"error", expired.error().full_text()}});
    return nullptr;
  }
  return service;
}

SetupServices setup_app(AppState& state, std::span<const std::string> removed_env, const SetupOptions& options) {
  state.info = core::AppInfo::current(kAppVersion, core::ReleaseChannel::Beta);

  auto data_dir = options.resolve_data_dir();
  if (!data_dir) {
    // Nothing is logged, locked or opened: the log itself would live in the missing folder.
    state.paths = AppPaths::in(fallback_data_dir());
    state.startup_error = core::IpcError::from_error(data_dir.error());
  } else {
    state.paths = AppPaths::in(*data_dir);
    // A logging failure goes to stderr, as there is no log to hold it, and start-up carries on.
    if (auto logging = core::log::init_logging(state.paths.log_dir); logging) {
      std::lock_guard lock(state.log_guard_mutex);
      state.log_guard = std::move(*logging);
    } else {
      const std::string line = "Zephalt logging unavailable: " + logging.error().full_text() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    if (options.install_crash_log) install_crash_log(state.paths.log_dir);
    if (!removed_env.empty()) {
      core::log::warn(
          kSetupTarget, "environment.webview_overrides_removed",
          {{"variables", nlohmann::ordered_json(std::vector<std::string>(removed_env.begin(), removed_env.end()))}});
    }
    // Reached only with a resolved data folder; otherwise the runtime stays unset and the services
    // below receive null.
    start_core(state);
  }

  SetupServices services;
  services.providers = options.provider_registry
                           ? options.provider_registry()
                           : std::make_shared<providers::ProviderRegistry>(providers::EnvSnapshot::capture());
  // The permission service is built before the thread runtime, so this one handle is created first
  // and given to both.
  services.thread_access = std::make_shared<permissions::ThreadAccessHandle>();
  auto permission_service = start_permission_engine(state.runtime, services.thread_access, options);
  // The state keeps its own reference, because the local one is moved into the thread runtime
  // next. Both are null when the engine did not start.
  state.permissions = permission_service;
  services.threads = threads::start_thread_runtime(state.runtime, threads::registry_provider_sync(services.providers),
                                                   std::move(permission_service), *services.thread_access);
  return services;
}

}  // namespace zephalt::desktop
