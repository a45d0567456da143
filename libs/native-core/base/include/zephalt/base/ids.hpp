#pragma once
// Record identifiers: time-ordered version-7 UUIDs for everything the system stores, random
// version-4 UUIDs where a value must be unpredictable, and the check applied to identifiers that
// arrive from the page.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/base/platform/clock.hpp"

namespace zephalt::core {

// A new version-7 identifier as lower-case canonical text. Identifiers made by one process sort
// as text in the order they were made, also within a millisecond and when the clock steps back.
[[nodiscard]] std::string new_id();

// A new random version-4 identifier as lower-case canonical text.
[[nodiscard]] std::string new_v4_id();

// True for 36 bytes with "-" at 8, 13, 18 and 23 and a hexadecimal digit (either case) elsewhere.
[[nodiscard]] bool is_valid_id(std::string_view text) noexcept;

// Nothing when the text is a valid identifier, else Validation "invalid_id" "Invalid identifier.".
[[nodiscard]] Status require_valid_id(std::string_view text);

// Canonical lower-case text of 16 UUID bytes.
[[nodiscard]] std::string uuid_to_string(const std::array<std::uint8_t, 16>& bytes);

// The state of a version-7 generator. One such state, behind one lock, serves new_id; the step
// function is exposed so the counter rules can be exercised directly.
struct V7State {
  platform::SystemTime timestamp;                                       // of the last identifier
  std::int64_t seed_millis = std::numeric_limits<std::int64_t>::min();  // when the counter was seeded
  std::uint64_t counter = 0;                                            // 42 bits wide
};

inline constexpr std::uint64_t kV7CounterMax = (std::uint64_t{1} << 42) - 1;

// Advances the state for the current time `now` and gives the identifier's 16 bytes.
[[nodiscard]] std::array<std::uint8_t, 16> next_v7(V7State& state, platform::SystemTime now);

}  // namespace zephalt::core
