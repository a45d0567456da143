#pragma once
// Small UTF-8 helpers shared by the path and host checks.

#include <cstddef>
#include <string>
#include <string_view>

namespace zephalt::permissions::detail {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `pos` and advances `pos`; an invalid sequence yields kInvalidCodePoint
// and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t cp) noexcept;
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_unicode_end(std::string_view text) noexcept;
[[nodiscard]] bool has_unicode_space(std::string_view text) noexcept;

[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept;

// The first `max_chars` code points of the text (invalid bytes count as one each).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept;

}  // namespace zephalt::permissions::detail
