/*
 * Keeps provider entries by id behind a shared mutex: look-ups and listings share the lock, while
 * insert and remove hold it alone. Results are copies, so a caller holds nothing inside the map
 * once the lock is released. The two free functions work only on what they are given and take no
 * lock.
 */
#include "zephalt/threads/provider_map.hpp"

#include <mutex>

namespace zephalt::threads {

std::optional<ProviderEntry> ProviderMap::entry(std::string_view provider_id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ProviderMap::display_name(std::string_view provider_id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.display_name;
}

std::vector<std::string> ProviderMap::ids() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

std::vector<std::pair<std::string, ProviderEntry>> ProviderMap::entries() const {
  std::shared_lock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// An id that is already present keeps its old entry and the result is false; replacing one takes a
// remove first.
bool ProviderMap::insert(std::string provider_id, ProviderEntry entry) {
  std::unique_lock lock(mutex_);
  return entries_.try_emplace(std::move(provider_id), std::move(entry)).second;
}

bool ProviderMap::remove(std::string_view provider_id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Takes the optional that ProviderMap::entry returns and turns an empty one into an error that
// names the provider.
core::Result<ProviderEntry> require_provider_entry(std::optional<ProviderEntry> entry, std::string_view provider_id) {
  if (entry) return std::move(*entry);
  return core::fail(core::ZepError(
      core::ErrorKind::Provider, "provider_unavailable",
      std::string(provider_id) + " isn't connected to Zephalt. Connect it in Providers, then try again."));
}

bool model_offered(const std::vector<providers::ProviderModel>& models, std::string_view model_id) {
  for (const auto& model : models) {
    if (model.id == model_id) return true;
  }
  return false;
}

}  // namespace zephalt::threads
