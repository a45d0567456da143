/*
 * Fills a buffer from the kernel's random source, or aborts the process.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zephalt::desktop::platform {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each round requests the rest; an
    // interrupted call is repeated from the same position.
    const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("Zephalt could not read the system's random source\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace zephalt::desktop::platform
