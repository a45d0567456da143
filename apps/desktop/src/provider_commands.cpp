#include "zephalt/desktop/provider_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "zephalt/threads/provider_sync.hpp"

namespace zephalt::desktop {

core::ZepError detection_interrupted_error() {
  return core::ZepError(core::ErrorKind::Internal, "detection_interrupted", "Checking providers was interrupted.");
}

CommandResult providers_list(const providers::ProviderRegistry& registry, const CommandCall& /*call*/) {
  return providers::statuses_to_json_value(registry.snapshot());
}

CommandResult providers_detect(AppState& state, providers::ProviderRegistry& registry,
                               threads::ThreadCommandState* threads, const CommandCall& /*call*/) {
  constexpr std::string_view kName = "providers_detect";
  std::optional<std::pair<std::vector<providers::ProviderStatus>, std::vector<core::events::NewEvent>>> detected;
  try {
    detected = registry.detect_all();
  } catch (...) {
    return std::unexpected(log_command_failure(kName, detection_interrupted_error()));
  }
  providers::record_detection_events(state.runtime.get(), detected->second);
  if (threads != nullptr && threads->providers) threads::sync_runtime_providers(registry, *threads->providers);
  return providers::statuses_to_json_value(detected->first);
}

}  // namespace zephalt::desktop
