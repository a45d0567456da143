/*
 * Makes time-ordered version 7 UUIDs and random version 4 UUIDs as text, and checks the form of
 * identifier text. new_id takes g_v7_lock while next_v7 advances the shared g_v7_state, then
 * formats the bytes after letting the lock go. new_v4_id keeps no state, so it needs no lock.
 */
#include "zephalt/base/ids.hpp"
#include "zephalt/base/text.hpp"

#include <cctype>
#include <mutex>

namespace zephalt::core {
namespace {

constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;  // top bit of the counter stays 0

// Joins eight random bytes and keeps the low 41 bits, half the range of the 42-bit counter field
// in next_v7, so counting on from any seed has room.
std::uint64_t random_seed() {
  std::array<std::uint8_t, 8> bytes{};
  platform::fill_random(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value & kSeedMask;
}

platform::SystemTime plus_one_milli(platform::SystemTime t) {
  t.nanos += 1'000'000;
  // Carry into the seconds: 999,500,000 ns plus 1,000,000 becomes one more second and 500,000 ns.
  if (t.nanos >= 1'000'000'000) {
    t.nanos -= 1'000'000'000;
    t.seconds += 1;
  }
  return t;
}

std::mutex g_v7_lock;
V7State g_v7_state;

}  // namespace

std::array<std::uint8_t, 16> next_v7(V7State& state, platform::SystemTime now) {
  const std::int64_t now_millis = now.millis();
  if (now_millis > state.seed_millis) {
    state.timestamp = now;
    state.counter = random_seed();
    state.seed_millis = now_millis;
  } else {
    // Same millisecond, or a clock that went back: keep counting on the last timestamp.
    state.counter += 1;
    if (state.counter > kV7CounterMax) {
      state.timestamp = plus_one_milli(state.timestamp);
      state.counter = random_seed();
      // The threshold moves with the borrowed millisecond: after a step from 1000 to 1001, a clock
      // reading of 1001 keeps counting instead of reseeding, perhaps below an id already given
      // out.
      state.seed_millis = state.timestamp.millis();
    }
  }

  const auto millis = static_cast<std::uint64_t>(state.timestamp.millis());
  const std::uint64_t counter = state.counter;
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  // Version 7 in the high nibble, then the counter's top 4 bits. Bytes 6 to 11 carry 4+8+6+8+8+8 =
  // 42 counter bits, highest first, so byte order follows the counter.
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0f));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3f));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  platform::fill_random(std::span(b).subspan(12, 4));
  return b;
}

std::string uuid_to_string(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string new_id() {
  std::array<std::uint8_t, 16> bytes;
  {
    std::lock_guard lock(g_v7_lock);
    bytes = next_v7(g_v7_state, platform::system_now());
  }
  return uuid_to_string(bytes);
}

std::string new_v4_id() {
  std::array<std::uint8_t, 16> bytes{};
  platform::fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  return uuid_to_string(bytes);
}

// Checks length, dashes and hex digits only; the version and variant digits are not looked at.
bool is_valid_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (hex_value(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

Status require_valid_id(std::string_view text) {
  if (is_valid_id(text)) return {};
  return fail(ZepError(ErrorKind::Validation, "invalid_id", "Invalid identifier."));
}

}  // namespace zephalt::core
