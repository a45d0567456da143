#pragma once
// Unicode text rules of the thread runtime: character classes, full case mapping, counting in
// Unicode scalar values, and the one helper every short agent text goes through before it is
// stored or recorded. All of it is locale-independent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zephalt::threads {

// The code points of a UTF-8 text; a byte that starts no well-formed sequence becomes U+FFFD.
[[nodiscard]] std::u32string code_points(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view text);
// Number of Unicode scalar values (each invalid byte counts as one).
[[nodiscard]] std::size_t char_count(std::string_view text);

// True when the text is empty or only Unicode white space.
[[nodiscard]] bool is_blank(std::string_view text);
// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string trim_white_space(std::string_view text);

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

// The pieces of the text between runs of white space (none empty).
[[nodiscard]] std::vector<std::u32string> split_white_space(std::u32string_view text);

// Control characters (below U+0020 and U+007F to U+009F) become spaces, runs of white space one
// space, leading and trailing white space goes; a result of more than `limit` characters keeps its
// first limit - 1 followed by "…".
[[nodiscard]] std::string clip_text(std::string_view text, std::size_t limit);

// clip_text, then secret redaction: every short text that an agent supplied (summaries, status
// details, activities, error messages, file paths) passes here before it reaches a row or an event.
[[nodiscard]] std::string agent_text(std::string_view text, std::size_t limit);

// Limits of the short agent texts.
inline constexpr std::size_t kSessionIdLimit = 256;
inline constexpr std::size_t kStatusDetailLimit = 160;
inline constexpr std::size_t kToolNameLimit = 64;
inline constexpr std::size_t kSummaryLimit = 200;
inline constexpr std::size_t kErrorMessageLimit = 300;

}  // namespace zephalt::threads
