/*
 * Turns a cell of a test table into the raw text it stands for. unescape_cell runs first, then a
 * single pass from left to right replaces the remaining escapes and copies everything else, so
 * replaced text is never scanned again.
 */
#include "support/text_cells.hpp"

#include <cstdlib>

#include "support/table.hpp"
#include "zephalt/threads/text.hpp"

namespace zephalt::testing {

std::string expand_text_cell(const std::string& cell) {
  const std::string text = unescape_cell(cell);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out += '\0';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      // The two hex digits are a code point and not a byte: \xE9 gives the two UTF-8 bytes C3 A9.
      const auto cp = static_cast<char32_t>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
      out += threads::to_utf8(std::u32string(1, cp));
      i += 3;
    } else if (text[i] == '{' && text.find('}', i) != std::string::npos && text.find('*', i) < text.find('}', i)) {
      // "{3*ab}" has its star at 2 and its brace at 5, giving "ababab". Braces without a star
      // between them stay literal.
      const std::size_t star = text.find('*', i);
      const std::size_t close = text.find('}', i);
      const auto count = std::strtoul(text.substr(i + 1, star - i - 1).c_str(), nullptr, 10);
      std::string unit = text.substr(star + 1, close - star - 1);
      // The unit is copied as it stands, so an escaped NUL inside the braces has to be converted
      // here.
      if (unit == "\\0") unit = std::string(1, '\0');
      for (unsigned long k = 0; k < count; ++k) out += unit;
      i = close;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zephalt::testing
