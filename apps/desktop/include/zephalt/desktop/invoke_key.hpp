#pragma once
// The per-launch invoke key: 16 random bytes written as 20 Z85 characters. The host injects it into
// its own pages and refuses every command call that does not carry it. It lives only in memory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zephalt::desktop {

// Z85: each group of 4 bytes read as a big-endian number, written as 5 base-85 digits, most
// significant first. The length must be a multiple of 4.
[[nodiscard]] std::string z85_encode(std::span<const std::uint8_t> bytes);

// A new key from the system's cryptographic random source.
[[nodiscard]] std::string new_invoke_key();

// Compares a presented key with the expected one in time that does not depend on where they differ.
[[nodiscard]] bool invoke_key_matches(std::string_view expected, std::string_view presented) noexcept;

}  // namespace zephalt::desktop
