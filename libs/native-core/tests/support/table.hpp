#pragma once
// Reading the tables of cases in tests/data: one case a line, "#" lines and blank lines skipped.

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace zephalt::testing {

struct TableRow {
  int line = 0;
  std::vector<std::string> cells;
};

// The fields of a line between separators; an empty field (also a trailing one) is kept.
inline std::vector<std::string> split_fields(std::string_view text, std::string_view sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    fields.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return fields;
}

// Lines of a data file; TSV files are split at tabs, other files keep the whole line in cells[0].
inline std::vector<TableRow> read_table(const std::string& name) {
  std::ifstream in(std::string(ZEPHALT_TEST_DATA_DIR) + "/" + name);
  std::vector<TableRow> rows;
  const bool tsv = name.ends_with(".tsv");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    rows.push_back({number, tsv ? split_fields(line, "\t") : std::vector<std::string>{line}});
  }
  return rows;
}

// "\t", "\n" and "\r" written out in a cell stand for the characters.
inline std::string unescape_cell(const std::string& cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size() && (cell[i + 1] == 't' || cell[i + 1] == 'n' || cell[i + 1] == 'r')) {
      out += cell[i + 1] == 't' ? '\t' : cell[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += cell[i];
    }
  }
  return out;
}

}  // namespace zephalt::testing
