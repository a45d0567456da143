#pragma once
// Unicode white space helpers shared by the path and host checks, over the base text toolkit.

#include <cstddef>
#include <string>
#include <string_view>

#include "zephalt/core/text.hpp"

namespace zephalt::permissions::detail {

using core::append_utf8;
using core::decode_utf8;
using core::kInvalidCodePoint;

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t cp) noexcept;
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_unicode_end(std::string_view text) noexcept;
[[nodiscard]] bool has_unicode_space(std::string_view text) noexcept;

using core::ascii_lower;
using core::iequals_ascii;
using core::istarts_with_ascii;

// The first `max_chars` code points of the text (invalid bytes count as one each).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept;

}  // namespace zephalt::permissions::detail
