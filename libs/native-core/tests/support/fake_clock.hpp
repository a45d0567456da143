#pragma once
// A process-wide test clock: install it, set the time, and every reading of the clock seam gives it.

#include <atomic>
#include <cstdint>

#include "zephalt/base/platform/clock.hpp"

namespace zephalt::testing {

class FakeClock {
 public:
  explicit FakeClock(zephalt::core::platform::SystemTime start) {
    set(start);
    zephalt::core::platform::set_clock_for_testing(&FakeClock::read);
  }
  ~FakeClock() { zephalt::core::platform::set_clock_for_testing(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static void set(zephalt::core::platform::SystemTime t) {
    seconds_.store(t.seconds);
    nanos_.store(t.nanos);
  }

 private:
  static zephalt::core::platform::SystemTime read() { return {seconds_.load(), nanos_.load()}; }
  static inline std::atomic<std::int64_t> seconds_{0};
  static inline std::atomic<std::uint32_t> nanos_{0};
};

}  // namespace zephalt::testing
