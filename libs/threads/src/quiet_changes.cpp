/*
 * Gathers thread ids under a lock, each held once however often it is noted, until take empties
 * the set.
 */
#include "zephalt/threads/quiet_changes.hpp"

namespace zephalt::threads {

void QuietChanges::note(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  if (!ids_.contains(thread_id)) ids_.emplace(thread_id);
}

std::vector<std::string> QuietChanges::take() {
  std::set<std::string, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short; the sorted list is built after its release.
    taken.swap(ids_);
  }
  return {taken.begin(), taken.end()};
}

}  // namespace zephalt::threads
