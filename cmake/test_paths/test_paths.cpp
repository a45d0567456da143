// The one file that knows where this checkout and its build folder are.
#include "test_paths.hpp"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

extern "C" const char* zephalt_test_path(const char* key) noexcept {
  // A set keeps each answer's characters in place for as long as the program runs.
  static std::mutex mutex;
  static std::set<std::string, std::less<>> answers;
  const std::string_view k{key};
  std::string path;
  if (k.starts_with("S/")) {
    path = std::string(ZEPHALT_SOURCE_ROOT) + std::string(k.substr(1));
  } else if (k.starts_with("B/")) {
    path = std::string(ZEPHALT_BINARY_ROOT) + std::string(k.substr(1));
  } else {
    path = std::string(k);
  }
  const std::lock_guard lock(mutex);
  return answers.insert(std::move(path)).first->c_str();
}
