/*
 * Sets up the thread runtime and the state that thread commands share. Setup connects three
 * things: an approvals thread, a core event listener that feeds its queue, and the access handle
 * through which permissions reach the runtime. A missing core, a missing gate or a failed spawn
 * ends setup early, yet the caller still gets a state with its provider map and no runtime.
 */
#include "zephalt/threads/start.hpp"

#include "platform/thread_spawn.hpp"
#include "zephalt/base/log.hpp"

namespace zephalt::threads {

namespace {
constexpr std::string_view kStartLogTarget = "zephalt_desktop_lib::thread_commands";
}

// Ends the subscription made during setup, so the listener lives as long as this handle.
RuntimeHandle::~RuntimeHandle() {
  if (runtime_) runtime_->core().events().unsubscribe(listener_id_);
}

std::shared_ptr<ThreadCommandState> start_thread_runtime(std::shared_ptr<core::CoreRuntime> core,
                                                         const ProviderSync& sync_providers,
                                                         std::shared_ptr<permissions::PermissionService> permissions,
                                                         permissions::ThreadAccessHandle& thread_access) {
  // The typed copy selects the gate overload and leaves the full service to be stored in the state
  // afterwards.
  std::shared_ptr<permissions::PermissionGate> gate = permissions;
  auto state = start_thread_runtime(std::move(core), sync_providers, std::move(gate), thread_access);
  state->permissions = std::move(permissions);
  return state;
}

std::shared_ptr<ThreadCommandState> start_thread_runtime(std::shared_ptr<core::CoreRuntime> core,
                                                         const ProviderSync& sync_providers,
                                                         std::shared_ptr<permissions::PermissionGate> gate,
                                                         permissions::ThreadAccessHandle& thread_access) {
  auto state = std::make_shared<ThreadCommandState>();
  state->providers = std::make_shared<ProviderMap>();

  // Running setup in a lambda lets a failure return from it without skipping the provider sync
  // below.
  [&] {
    if (!core) return;
    if (!gate) {
      core::log::error(kStartLogTarget, "threads.start_failed", {{"reason", "permission_engine_unavailable"}});
      return;
    }
    core::CoreRuntime& core_ref = *core;
    auto runtime = ThreadRuntime::make(core, state->providers, std::make_shared<CoreWorkspaceDirectory>(core), gate);
    auto [sender, receiver] = make_approval_queue();
    // The thread holds the runtime weakly, so it doesn't keep it alive by itself. The receiver
    // sits behind a shared pointer to keep the closure copyable.
    auto spawned = platform::spawn_detached("zephalt-thread-approvals", "zt-approvals",
                                            [weak = std::weak_ptr<ThreadRuntime>(runtime),
                                             receiver = std::make_shared<ApprovalReceiver>(std::move(receiver))] {
                                              approvals_thread_loop(weak, std::move(*receiver));
                                            });
    if (!spawned) {
      auto error = core::ZepError(core::ErrorKind::Internal, "thread_runtime_start_failed",
                                  "Zephalt couldn't start its thread runtime.")
                       .with_source(std::make_shared<core::ZepError>(spawned.error()));
      core::log::error(kStartLogTarget, "threads.start_failed",
                       {{"error_code", error.code()}, {"error", error.full_text()}});
      return;
    }
    // Subscribing after the spawn succeeded means the failure path has no listener to remove.
    const std::uint64_t listener = core_ref.events().subscribe(approval_resolution_listener(std::move(sender)));
    runtime->recover_unfinished_threads();
    auto handle = std::make_shared<RuntimeHandle>(runtime, listener);
    // This pointer aims at the runtime but shares ownership of the handle, so the listener stays
    // subscribed while permissions hold it.
    thread_access.set(std::shared_ptr<permissions::ThreadAccess>(handle, handle->runtime().get()));
    state->runtime = std::move(handle);
  }();

  if (sync_providers) sync_providers(*state->providers);
  return state;
}

}  // namespace zephalt::threads
