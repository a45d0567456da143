/*
 * Answers the provider commands with JSON statuses: listing returns the registry's current
 * snapshot, while detecting runs detection first and returns its statuses.
 */
#include "zephalt/desktop/provider_commands.hpp"

#include <utility>

#include "zephalt/threads/provider_sync.hpp"

namespace zephalt::desktop {

CommandResult providers_list(const providers::ProviderRegistry& registry, const CommandCall& /*call*/) {
  return providers::statuses_to_json_value(registry.snapshot());
}

CommandResult providers_detect(AppState& state, providers::ProviderRegistry& registry,
                               threads::ThreadCommandState* threads, const CommandCall& /*call*/) {
  // The runtime and the thread side's providers are handed over as plain pointers, and the latter
  // is null when there is no thread state.
  const auto statuses = ZEP_TRY(
      logged("providers_detect", threads::detect_providers(registry, state.runtime.get(),
                                                           threads != nullptr ? threads->providers.get() : nullptr)));
  return providers::statuses_to_json_value(statuses);
}

}  // namespace zephalt::desktop
