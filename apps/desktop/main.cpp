// The process entry: scrub the environment and set how the heap keeps freed memory while this is
// the only thread, then run the host.
#include <cstdio>
#include <cstdlib>

#include "host/host.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/desktop/env_scrub.hpp"

int main() {
  std::vector<std::string> removed = zephalt::desktop::scrub_environment();
  zephalt::core::platform::keep_freed_heap_memory();
  const int status = zephalt::desktop::run_host(zephalt::desktop::embedded_assets(), std::move(removed));
  // The log was flushed by the host's exit; threads still running must not meet destroyed statics.
  std::fflush(nullptr);
  std::_Exit(status);
}
