/*
 * Creates a uniquely named folder and removes it with its contents at the end.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace zephalt::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zephalt-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // mkdtemp writes the final name over the X characters in place, so the path is taken only after
  // the call.
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into this code because a destructor must not throw.
  std::error_code ec;
  // Make read-only folders left by a test removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zephalt::testing
