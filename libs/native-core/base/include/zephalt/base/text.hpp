#pragma once
// The one text toolkit beside utf8.hpp: decoding and encoding single code points, the control and
// invisible characters every check treats alike, ASCII-only tests and case folding, the Unicode
// character classes and case mapping (one backend: ICU), white space trims, and file URLs. The
// lossy conversion of arbitrary bytes is to_valid_utf8 in utf8.hpp; dates are formatted by time.hpp.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
// A-Z and a-z.
[[nodiscard]] constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The space and the visible ASCII characters (' ' to '~'): no decoding, control or white-space
// test needed for them.
[[nodiscard]] constexpr bool is_printable_ascii(char c) noexcept { return c >= ' ' && c <= '~'; }
// The value of a hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept;

// ---- Unicode, on ICU

// The code points of a UTF-8 text; a byte that starts no well-formed sequence becomes U+FFFD.
[[nodiscard]] std::u32string code_points(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view text);
// Number of Unicode scalar values (each invalid byte counts as one).
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first `max_chars` code points of the text (invalid bytes count as one each).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept;

// Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
// Alphabetic property, or a numeric general category (Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c) noexcept;
// Decimal digit (general category Nd).
[[nodiscard]] bool is_digit(char32_t c) noexcept;
// Uppercase property.
[[nodiscard]] bool is_uppercase(char32_t c) noexcept;
// Full lower-case form of a text / full upper-case form of one character (root rules).
[[nodiscard]] std::string to_lower_full(std::string_view text);
[[nodiscard]] std::string to_upper_full(char32_t c);

// True when the text is empty or only Unicode white space.
[[nodiscard]] bool is_blank(std::string_view text);
// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string trim_white_space(std::string_view text);
// The same as a view of the text; trim_white_space_end only at the end.
[[nodiscard]] std::string_view trim_white_space_view(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text) noexcept;
// True when some character of the text is Unicode white space.
[[nodiscard]] bool has_white_space(std::string_view text) noexcept;
// The pieces of the text between runs of white space (none empty).
[[nodiscard]] std::vector<std::u32string> split_white_space(std::u32string_view text);

// The local path a file URL names ("file:///a%20b" or "file://localhost/a%20b": "/a b"), its
// query and fragment left out; otherwise the reason it names none (not a file URL, no path,
// another host, a bad escape, a NUL byte).
[[nodiscard]] std::expected<std::string, std::string> file_url_path(std::string_view url);

// How long a value given from outside may be when a message repeats it.
inline constexpr std::size_t kShownValueBytes = 64;
// `text` when it is at most `max_bytes` long; otherwise its first `max_bytes` at most, cut before
// a character that would not fit, followed by "...". For messages that repeat a value someone
// else gave, so a huge value never makes a huge message.
[[nodiscard]] std::string shown_value(std::string_view text, std::size_t max_bytes = kShownValueBytes);

}  // namespace zephalt::core
