#pragma once
// The one text toolkit beside utf8.hpp: decoding and encoding single code points, the control and
// invisible characters every check treats alike, and ASCII-only case folding. The lossy conversion
// of arbitrary bytes is to_valid_utf8 in utf8.hpp; dates are formatted by time.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace zephalt::core {

// What decode_utf8 yields for bytes that are not a well-formed sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `pos` and advances `pos` past it. Overlong forms, surrogates, values
// above U+10FFFF and cut-off sequences yield kInvalidCodePoint and advance by one byte.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;
// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// C0 controls, DEL and C1 controls.
[[nodiscard]] bool is_control_char(char32_t cp) noexcept;
// Characters that change what text looks like without showing themselves: the soft hyphen,
// zero-width characters, direction marks, embeddings, overrides and isolates, and the BOM.
[[nodiscard]] bool is_invisible_char(char32_t cp) noexcept;

// Case folding of A-Z only; every other byte stays as it is.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept;

// How long a value given from outside may be when a message repeats it.
inline constexpr std::size_t kShownValueBytes = 64;
// `text` when it is at most `max_bytes` long; otherwise its first `max_bytes` at most, cut before
// a character that would not fit, followed by "...". For messages that repeat a value someone
// else gave, so a huge value never makes a huge message.
[[nodiscard]] std::string shown_value(std::string_view text, std::size_t max_bytes = kShownValueBytes);

}  // namespace zephalt::core
