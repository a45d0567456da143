#pragma once
// Text rules of the thread runtime: the one helper every short agent text goes through before it
// is stored or recorded, and the limits of those texts. The Unicode classes, case mapping and
// counting come from the base text toolkit. All of it is locale-independent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/text.hpp"

namespace zephalt::threads {

// The Unicode helpers of the base text toolkit, by the names the runtime uses.
using core::char_count;
using core::code_points;
using core::is_alphanumeric;
using core::is_blank;
using core::is_digit;
using core::is_uppercase;
using core::is_white_space;
using core::split_white_space;
using core::to_lower_full;
using core::to_upper_full;
using core::to_utf8;
using core::trim_white_space;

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
