#include "zephalt/base/platform/clock.hpp"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zephalt::core::platform {
namespace {
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<RandomFn> g_random{nullptr};
}  // namespace

SystemTime system_now() noexcept {
  if (ClockFn clock = g_clock.load(std::memory_order_acquire)) return clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return SystemTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {

void fill_from_kernel(std::span<std::uint8_t> bytes) noexcept {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is always there on supported systems
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

void fill_random(std::span<std::uint8_t> bytes) noexcept {
  if (RandomFn random = g_random.load(std::memory_order_acquire)) return random(bytes);
  // Small requests (an identifier takes a few bytes) are served from a block fetched from the
  // kernel once per 256 bytes and kept per thread; every byte is handed out once.
  thread_local std::array<std::uint8_t, 256> pool{};
  thread_local std::size_t used = pool.size();
  if (bytes.size() > pool.size() / 4) return fill_from_kernel(bytes);
  if (pool.size() - used < bytes.size()) {
    fill_from_kernel(pool);
    used = 0;
  }
  std::memcpy(bytes.data(), pool.data() + used, bytes.size());
  std::fill_n(pool.data() + used, bytes.size(), std::uint8_t{0});
  used += bytes.size();
}

void set_clock_for_testing(ClockFn clock) noexcept { g_clock.store(clock, std::memory_order_release); }
void set_random_for_testing(RandomFn random) noexcept { g_random.store(random, std::memory_order_release); }

}  // namespace zephalt::core::platform
