#pragma once
// Cells of the text tables: "\t", "\n", "\r" as the table reader reads them, "\0" and "\xHH" for the
// code point U+00HH, and "{N*c}" for N copies of the character c.

#include <string>

namespace zephalt::testing {

[[nodiscard]] std::string expand_text_cell(const std::string& cell);

}  // namespace zephalt::testing
