#pragma once
// The bytes a cell of the tables under tests/data stands for when it holds raw output.

#include <cstdlib>
#include <string>
#include <string_view>

namespace zephalt::testing {

// Expands <c*N> (N copies of c), \n, \r, \t and \xNN (that byte); "<empty>" alone is the empty text.
inline std::string expand_cell(std::string_view cell) {
  if (cell == "<empty>") return {};
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '<' && cell.find('>', i) != std::string_view::npos && i + 2 < cell.size() && cell[i + 2] == '*') {
      const std::size_t close = cell.find('>', i);
      out.append(std::strtoul(std::string(cell.substr(i + 3, close - i - 3)).c_str(), nullptr, 10), cell[i + 1]);
      i = close;
    } else if (cell[i] == '\\' && i + 1 < cell.size() &&
               (cell[i + 1] == 'n' || cell[i + 1] == 'r' || cell[i + 1] == 't')) {
      out += cell[i + 1] == 'n' ? '\n' : cell[i + 1] == 'r' ? '\r' : '\t';
      ++i;
    } else if (cell[i] == '\\' && i + 3 < cell.size() && cell[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(std::string(cell.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += cell[i];
    }
  }
  return out;
}

}  // namespace zephalt::testing
