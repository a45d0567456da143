#pragma once
// Keeping the thread runtime's provider map in step with what the provider registry detected.

#include <memory>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/threads/provider_map.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::threads {

// Registers each usable provider that is not yet in the map with a new adapter from the registry,
// and removes every other provider whose adapter is implemented; planned ones are left alone. When a
// provider had been detected, marks the map as in step with a detection.
void sync_runtime_providers(const providers::ProviderRegistry& registry, ProviderMap& map);

// The synchronisation start_thread_runtime runs once the runtime has started.
[[nodiscard]] ProviderSync registry_provider_sync(std::shared_ptr<providers::ProviderRegistry> registry);

// Detects every provider (after any detection already running), records the events with the core
// (when there is one) and synchronises the map (when one is given). Answers the updated statuses, or
// "detection_interrupted" when the detection itself broke off (nothing recorded or synchronised).
[[nodiscard]] core::Result<std::vector<providers::ProviderStatus>> detect_providers(
    providers::ProviderRegistry& registry, core::CoreRuntime* core, ProviderMap* map);

// "detection_interrupted" (Internal, not retryable): "Checking providers was interrupted."
[[nodiscard]] core::ZepError detection_interrupted_error();

// Before the first provider lookup: until the map has been brought in step with a detection, waits
// for any detection running, runs detect_providers with the map when no provider has been detected
// yet, and synchronises the map in either case, so the caller sees what the detection found; an
// interrupted detection leaves the map as it was. A detection already running is waited for and
// counts: no second one follows it.
void ensure_providers_detected(providers::ProviderRegistry& registry, core::CoreRuntime* core, ProviderMap& map);

}  // namespace zephalt::threads
