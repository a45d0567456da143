#pragma once
// Starting the thread runtime at set-up: the runtime with its approvals thread and bus listener,
// the recovery of threads a previous run left open, the permission engine's access to threads, and
// the state the thread commands share.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zephalt/permissions/gate.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/threads/provider_map.hpp"
#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads {

// The runtime together with its approvals listener on the bus; releasing the last holder removes
// the listener (which closes the approvals queue and so ends the approvals thread).
class RuntimeHandle {
 public:
  RuntimeHandle(std::shared_ptr<ThreadRuntime> runtime, std::uint64_t listener_id)
      : runtime_(std::move(runtime)), listener_id_(listener_id) {}
  ~RuntimeHandle();
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;

  [[nodiscard]] const std::shared_ptr<ThreadRuntime>& runtime() const noexcept { return runtime_; }
  [[nodiscard]] std::uint64_t listener_id() const noexcept { return listener_id_; }

 private:
  std::shared_ptr<ThreadRuntime> runtime_;
  std::uint64_t listener_id_;
};

struct ThreadCommandState {
  std::shared_ptr<ProviderMap> providers;
  std::shared_ptr<RuntimeHandle> runtime;                       // none when the runtime did not start
  std::shared_ptr<permissions::PermissionService> permissions;  // none without the permission engine
  std::mutex stream_mutex;
  std::unordered_map<std::string, std::uint64_t> stream_subscriptions;  // web-view label -> subscriber id
};

// Registers the usable providers in the map and removes the others (the provider registry's
// synchronisation).
using ProviderSync = std::function<void(ProviderMap&)>;

// Never fails: without a core or a permission engine, or when the approvals thread cannot start,
// the state has no runtime (the thread commands then answer "threads_unavailable"). The provider
// synchronisation runs in every case.
[[nodiscard]] std::shared_ptr<ThreadCommandState> start_thread_runtime(
    std::shared_ptr<core::CoreRuntime> core, const ProviderSync& sync_providers,
    std::shared_ptr<permissions::PermissionService> permissions, permissions::ThreadAccessHandle& thread_access);

// The same over any permission gate; the state then holds no permission service.
[[nodiscard]] std::shared_ptr<ThreadCommandState> start_thread_runtime(
    std::shared_ptr<core::CoreRuntime> core, const ProviderSync& sync_providers,
    std::shared_ptr<permissions::PermissionGate> gate, permissions::ThreadAccessHandle& thread_access);

}  // namespace zephalt::threads
