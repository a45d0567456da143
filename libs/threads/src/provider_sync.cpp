#include "zephalt/threads/provider_sync.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/base/log.hpp"

namespace zephalt::threads {
namespace {
constexpr std::string_view kProviderSyncLogTarget = "zephalt_desktop_lib::thread_commands";
}

void sync_runtime_providers(const providers::ProviderRegistry& registry, ProviderMap& map) {
  // One copy under the statuses lock; the map is locked only for each insert or removal.
  const std::vector<providers::ProviderStatus> statuses = registry.snapshot();
  bool detected = false;
  for (const providers::ProviderStatus& status : statuses) {
    if (status.detection) detected = true;
    if (status.adapter != providers::AdapterState::Implemented) continue;
    if (!providers::provider_usable(status)) {
      if (map.remove(status.id))
        core::log::info(kProviderSyncLogTarget, "threads.provider_unregistered", {{"provider_id", status.id}});
      continue;
    }
    if (map.entry(status.id)) continue;
    std::shared_ptr<providers::AgentProvider> adapter = registry.make_adapter(status.id);
    if (!adapter) continue;
    std::string id = adapter->id();
    ProviderEntry entry{.account_label = std::nullopt,
                        .secret_reference = std::nullopt,
                        .provider = adapter,
                        .display_name = adapter->display_name()};
    if (map.insert(id, std::move(entry)))
      core::log::info(kProviderSyncLogTarget, "threads.provider_registered", {{"provider_id", id}});
  }
  // Only once every usable provider is in: a command that sees the mark finds them.
  if (detected) map.mark_detection_synced();
}

ProviderSync registry_provider_sync(std::shared_ptr<providers::ProviderRegistry> registry) {
  return [registry = std::move(registry)](ProviderMap& map) {
    if (registry) sync_runtime_providers(*registry, map);
  };
}

core::ZepError detection_interrupted_error() {
  return core::ZepError(core::ErrorKind::Internal, "detection_interrupted", "Checking providers was interrupted.");
}

core::Result<std::vector<providers::ProviderStatus>> detect_providers(providers::ProviderRegistry& registry,
                                                                      core::CoreRuntime* core, ProviderMap* map) {
  std::optional<std::pair<std::vector<providers::ProviderStatus>, std::vector<core::events::NewEvent>>> detected;
  try {
    detected = registry.detect_all();
  } catch (...) {
    return std::unexpected(detection_interrupted_error());
  }
  providers::record_detection_events(core, detected->second);
  if (map != nullptr) sync_runtime_providers(registry, *map);
  return std::move(detected->first);
}

void ensure_providers_detected(providers::ProviderRegistry& registry, core::CoreRuntime* core, ProviderMap& map) {
  // The map is in step once a sync has seen a detection of this registry; a registry that has
  // detected nothing yet is detected first whatever the map says.
  bool registry_detected = false;
  for (const providers::ProviderStatus& status : registry.snapshot()) {
    if (status.detection) registry_detected = true;
  }
  if (registry_detected && map.detection_synced()) return;
  // A detection may be running (the providers page asks for one when it opens, or another thread
  // command ran one): this waits for it and then runs none of its own. Whoever detected, this
  // command brings the map in step itself before it looks a provider up: the detecting caller
  // registers the providers only after it has let go of the detection, and a command that returned
  // in between would find none.
  std::optional<std::pair<std::vector<providers::ProviderStatus>, std::vector<core::events::NewEvent>>> detected;
  try {
    detected = registry.detect_all_unless_detected();
  } catch (...) {
    return;
  }
  if (detected) providers::record_detection_events(core, detected->second);
  sync_runtime_providers(registry, map);
}

}  // namespace zephalt::threads
