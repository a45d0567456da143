/*
 * Makes a random key as printable text and checks a presented key against it. new_invoke_key draws
 * 16 random bytes, which z85_encode turns into 20 characters.
 */
#include "zephalt/desktop/invoke_key.hpp"

#include <array>
#include <cstdlib>

#include <openssl/crypto.h>

#include "platform/random.hpp"

namespace zephalt::desktop {
namespace {

constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Only whole groups of four bytes are encoded; one to three left-over bytes are dropped.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    std::array<char, 5> digits{};
    // Digits come out lowest first, so they are filled in from the right: bytes 0, 0, 0, 86 give
    // 86 = 1 * 85 + 1, written "00011".
    for (int d = 4; d >= 0; --d) {
      digits[static_cast<std::size_t>(d)] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(digits.data(), digits.size());
  }
  return out;
}

std::string new_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  platform::fill_random(bytes);
  return z85_encode(bytes);
}

bool invoke_key_matches(std::string_view expected, std::string_view presented) noexcept {
  // An empty expected key matches nothing. Equal lengths are required first because CRYPTO_memcmp
  // reads the same count from both; its time doesn't depend on where they differ.
  if (expected.empty() || expected.size() != presented.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace zephalt::desktop
