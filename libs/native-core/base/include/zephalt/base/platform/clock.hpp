#pragma once
// The wall clock and the random source, behind one seam so tests can fix them.

#include <cstdint>
#include <span>

namespace zephalt::core::platform {

// Seconds and nanoseconds since the Unix epoch, UTC.
struct SystemTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  [[nodiscard]] std::int64_t millis() const noexcept { return seconds * 1000 + nanos / 1'000'000; }
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// The current time from the system's precise clock, or from the installed test clock.
[[nodiscard]] SystemTime system_now() noexcept;

// Fills the bytes from the operating system's random source, or from the installed test source.
void fill_random(std::span<std::uint8_t> bytes) noexcept;

using ClockFn = SystemTime (*)();
using RandomFn = void (*)(std::span<std::uint8_t>);

// Tests only: replace the clock or the random source for the whole process; nullptr restores the real one.
void set_clock_for_testing(ClockFn clock) noexcept;
void set_random_for_testing(RandomFn random) noexcept;

}  // namespace zephalt::core::platform
