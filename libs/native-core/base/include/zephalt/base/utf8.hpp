#pragma once
// Checking and repairing UTF-8 text: every byte that does not belong to a well-formed sequence
// becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace zephalt::core {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;
// The text with every invalid byte replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);
// Repairs the text in place; true when it changed.
bool make_valid_utf8(std::string& text);
// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character's start: a cut
// there never splits a multi-byte character.
[[nodiscard]] std::size_t utf8_prefix_length(std::string_view s, std::size_t max_bytes) noexcept;

}  // namespace zephalt::core
