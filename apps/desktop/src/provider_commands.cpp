#include "zephalt/desktop/provider_commands.hpp"

#include <utility>

#include "zephalt/threads/provider_sync.hpp"

namespace zephalt::desktop {

CommandResult providers_list(const providers::ProviderRegistry& registry, const CommandCall& /*call*/) {
  return providers::statuses_to_json_value(registry.snapshot());
}

CommandResult providers_detect(AppState& state, providers::ProviderRegistry& registry,
                               threads::ThreadCommandState* threads, const CommandCall& /*call*/) {
  auto statuses =
      threads::detect_providers(registry, state.runtime.get(), threads != nullptr ? threads->providers.get() : nullptr);
  if (!statuses) return std::unexpected(log_command_failure("providers_detect", std::move(statuses).error()));
  return providers::statuses_to_json_value(*statuses);
}

}  // namespace zephalt::desktop
