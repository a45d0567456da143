#pragma once
// Reading the tables of cases in tests/data: one case a line, "#" lines and blank lines skipped.

#include <fstream>
#include <string>
#include <vector>

namespace zephalt::permissions::test {

struct TableRow {
  int line = 0;
  std::vector<std::string> cells;
};

inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cells;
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
    rows.push_back({number, tsv ? split_tabs(line) : std::vector<std::string>{line}});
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

}  // namespace zephalt::permissions::test
