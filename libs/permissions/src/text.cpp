#include "text.hpp"

namespace zephalt::permissions::detail {

bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return trim_unicode_end(text.substr(pos));
}

std::string_view trim_unicode_end(std::string_view text) noexcept {
  // Walk forward remembering where the last non-space code point ends.
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (!is_unicode_space(cp)) end = pos;
  }
  return text.substr(0, end);
}

bool has_unicode_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_unicode_space(decode_utf8(text, pos))) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) (void)decode_utf8(text, pos);
  return text.substr(0, pos);
}

}  // namespace zephalt::permissions::detail
