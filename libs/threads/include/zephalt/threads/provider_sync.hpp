#pragma once
// Keeping the thread runtime's provider map in step with what the provider registry detected.

#include <memory>

#include "zephalt/providers/registry.hpp"
#include "zephalt/threads/provider_map.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::threads {

// Registers each usable provider that is not yet in the map with a new adapter from the registry,
// and removes every other provider whose adapter is implemented; planned ones are left alone.
void sync_runtime_providers(const providers::ProviderRegistry& registry, ProviderMap& map);

// The synchronisation start_thread_runtime runs once the runtime has started.
[[nodiscard]] ProviderSync registry_provider_sync(std::shared_ptr<providers::ProviderRegistry> registry);

// Before the first provider lookup: when no provider has been detected yet, detects all of them,
// records the events (with the core, when there is one) and synchronises the map.
void ensure_providers_detected(providers::ProviderRegistry& registry, core::CoreRuntime* core, ProviderMap& map);

}  // namespace zephalt::threads
