#pragma once
// Reading the tables of cases in tests/data: one case a line, "#" lines and blank lines skipped.

#include <gtest/gtest.h>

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

// The cases of a table file: one a line, "#" lines and blank lines skipped; TSV files are split at
// tabs, other files (JSON lines) keep the whole line in cells[0]. A table that can't be read, or
// that has no rows, fails the calling test: a missing table must never pass for an empty one.
inline std::vector<TableRow> read_table_file(const std::string& path) {
  std::vector<TableRow> rows;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "can't read the table " << path;
    return rows;
  }
  const bool tsv = path.ends_with(".tsv");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    rows.push_back({number, tsv ? split_fields(line, "\t") : std::vector<std::string>{line}});
  }
  if (rows.empty()) ADD_FAILURE() << "the table " << path << " has no rows";
  return rows;
}

// A table of the calling folder's tests/data.
inline std::vector<TableRow> read_table(const std::string& name) {
  return read_table_file(std::string(ZEPHALT_TEST_DATA_DIR) + "/" + name);
}

// The text a cell of raw text stands for: "<empty>" alone is the empty text, and "\t", "\n", "\r"
// and "\s" written out are a tab, a line feed, a carriage return and a space. Cells holding JSON
// or paths with backslashes are read as they are.
inline std::string unescape_cell(const std::string& cell) {
  if (cell == "<empty>") return {};
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char next = i + 1 < cell.size() ? cell[i + 1] : '\0';
    if (cell[i] == '\\' && (next == 't' || next == 'n' || next == 'r' || next == 's')) {
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : ' ';
      ++i;
    } else {
      out += cell[i];
    }
  }
  return out;
}

}  // namespace zephalt::testing
