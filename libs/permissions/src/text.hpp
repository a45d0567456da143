#pragma once
// The base text toolkit by the names the path and host checks use.

#include <cstddef>
#include <string>
#include <string_view>

#include "zephalt/base/text.hpp"

namespace zephalt::permissions::detail {

using core::append_utf8;
using core::decode_utf8;
using core::kInvalidCodePoint;

// The Unicode White_Space property.
[[nodiscard]] inline bool is_unicode_space(char32_t cp) noexcept { return core::is_white_space(cp); }
[[nodiscard]] inline std::string_view trim_unicode(std::string_view text) noexcept {
  return core::trim_white_space_view(text);
}
[[nodiscard]] inline std::string_view trim_unicode_end(std::string_view text) noexcept {
  return core::trim_white_space_end(text);
}
[[nodiscard]] inline bool has_unicode_space(std::string_view text) noexcept { return core::has_white_space(text); }

using core::ascii_lower;
using core::first_chars;
using core::iequals_ascii;
using core::istarts_with_ascii;

}  // namespace zephalt::permissions::detail
