#pragma once
// The threads whose current activity changed while their status stayed the same. No event is
// recorded for that, so nothing in the event feed tells an open window; a watcher takes these ids
// now and then and tells the window to read those threads again.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zephalt::threads {

class QuietChanges {
 public:
  void note(std::string_view thread_id);
  // The ids noted since the last take, each once, in byte order; none are kept.
  [[nodiscard]] std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace zephalt::threads
