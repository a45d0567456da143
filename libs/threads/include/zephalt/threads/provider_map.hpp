#pragma once
// The providers threads can use right now, by provider id (byte order), shared by the runtime and
// the thread commands. Entries are added and removed only by the provider synchronisation.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::threads {

struct ProviderEntry {
  std::optional<std::string> account_label;     // copied into new threads
  std::optional<std::string> secret_reference;  // handed to the session request; never stored
  std::shared_ptr<providers::AgentProvider> provider;
  std::string display_name;  // the provider's display name, read when it was registered
};

class ProviderMap {
 public:
  // A copy of the entry (sharing the provider object), or none; the read lock is held only to copy.
  [[nodiscard]] std::optional<ProviderEntry> entry(std::string_view provider_id) const;
  // The display name of the registered provider, or none.
  [[nodiscard]] std::optional<std::string> display_name(std::string_view provider_id) const;
  [[nodiscard]] std::vector<std::string> ids() const;
  // A copy of every entry, by provider id; the read lock is held only to copy.
  [[nodiscard]] std::vector<std::pair<std::string, ProviderEntry>> entries() const;
  // Adds the entry unless one is registered under the id; true when added.
  bool insert(std::string provider_id, ProviderEntry entry);
  // True when an entry was removed.
  bool remove(std::string_view provider_id);
  // Whether the map has been brought in step with a detection; once true, it stays so.
  [[nodiscard]] bool detection_synced() const noexcept { return detection_synced_.load(std::memory_order_acquire); }
  void mark_detection_synced() noexcept { detection_synced_.store(true, std::memory_order_release); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> detection_synced_{false};
  std::map<std::string, ProviderEntry, std::less<>> entries_;
};

// The entry, or "provider_unavailable" (Provider): "<id> isn't connected to Zephalt. Connect it in
// Providers, then try again."
[[nodiscard]] core::Result<ProviderEntry> require_provider_entry(std::optional<ProviderEntry> entry,
                                                                 std::string_view provider_id);

// True when one of the listed models has exactly this id.
[[nodiscard]] bool model_offered(const std::vector<providers::ProviderModel>& models, std::string_view model_id);

}  // namespace zephalt::threads
