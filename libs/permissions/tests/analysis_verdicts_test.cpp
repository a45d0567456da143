// Verdicts held still while the analysis is reworked for speed. Every text of every table of
// cases in tests/data, every field of the command corpora and a set of long generated lines
// (many path words, long paths, folder changes, nesting) is analysed as a command line on
// the Linux and the Windows path rules and with a working folder nobody knows, and each of its
// words is path-checked; the whole record (scopes in order, reasons, paths, hosts, opaque,
// exact text) is reduced to a 64-bit digest and compared with analysis_verdicts.tsv
// (digest of the text <TAB> digest of its verdicts). Texts not in the table are new cases and
// are skipped. After a deliberate change of verdicts, run this program with
// ZEPHALT_REWRITE_VERDICTS=1 to write the table again, and review the diff of the other tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/table.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/paths.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zephalt::permissions {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "analysis_verdicts.tsv";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

const testing::FakeFileSystem& linux_fs() {
  static const testing::FakeFileSystem fs = [] {
    testing::FakeFileSystem f;
    f.add_file("/w/src/main.rs")
        .add_dir("/w/.git/hooks")
        .add_file("/w/keys/server.PEM")
        .add_file("/w/.env.local")
        .add_file("/w/notes.txt")
        .add_dir("/w/s/s/s")
        .add_link("/w/link-out", "/etc")
        .add_link("/w/dangling", "/nowhere")
        .add_link("/w/loop-a", "loop-b")
        .add_link("/w/loop-b", "loop-a")
        .add_file("/etc/passwd")
        .add_dir("/tmp");
    return f;
  }();
  return fs;
}

const testing::FakeFileSystem& windows_fs() {
  static const testing::FakeFileSystem fs = [] {
    testing::FakeFileSystem f('\\');
    f.add_file("C:\\w\\src\\main.rs").add_file("C:\\w\\notes.txt").add_dir("C:\\w\\out").add_dir("C:\\w\\s\\s");
    return f;
  }();
  return fs;
}

void put(std::string& out, std::string_view field) {
  out += field;
  out += '\x1f';
}

void put_path(std::string& out, const PathCheck& p) {
  put(out, p.shown_path);
  put(out, p.relative_path.value_or("\x01"));
  put(out, p.resolved_path.value_or("\x01"));
  put(out, p.reason.value_or("\x01"));
  out += p.outside ? 'o' : '-';
  out += p.unanalysable ? 'u' : '-';
  out += p.network_share ? 'n' : '-';
  out += p.secret ? 's' : '-';
  out += p.inside_git ? 'g' : '-';
  out += '\x1e';
}

void put_analysis(std::string& out, const CommandAnalysis& a, const std::optional<std::string>& exact) {
  for (Scope s : a.scopes) put(out, enum_name(s));
  out += '\x1e';
  for (const auto& r : a.reasons) put(out, r);
  out += '\x1e';
  for (const auto& p : a.paths) put_path(out, p);
  for (const auto& h : a.hosts) put(out, h);
  out += a.opaque ? 'O' : '-';
  out += a.powershell_line ? 'P' : '-';
  put(out, exact.value_or("\x01"));
  out += '\x1d';
}

// Everything the analysis and the path check say about one text.
std::string verdicts_of(std::string_view text) {
  std::string out;
  const auto run = [&](PathContext ctx, std::string root, WorkingFolder folder) {
    CommandAnalysis a;
    a.workspace_root = root;
    a.path_context = ctx;
    a.working_folder = folder;
    const auto exact = command::analyze_command(a, text, 0);
    put_analysis(out, a, exact);
  };
  const PathContext lin{&linux_fs(), PathPlatform::Linux};
  const PathContext win{&windows_fs(), PathPlatform::Windows};
  run(lin, "/w", WorkingFolder::unset());
  run(lin, "/w", WorkingFolder::unknown());
  run(win, "C:\\w", WorkingFolder::unset());
  if (text.size() <= 4096) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view word = text.substr(start, end - start);
      if (!word.empty()) {
        put_path(out, check_path(lin, std::string_view("/w"), std::nullopt, word));
        put_path(out, check_path(lin, std::string_view("/w"), std::string_view("/w/s/s"), word));
        put_path(out, check_path(win, std::string_view("C:\\w"), std::nullopt, word));
      }
      start = end + 1;
    }
  }
  return out;
}

// Long lines of one repeated piece: the shapes whose cost grows fastest with their length.
std::vector<std::string> generated_lines() {
  const std::vector<std::pair<std::string, std::string>> shapes{
      {"cat", " s/{n}"},
      {"cat", " /etc/x{n}"},
      {"cat", " ../x{n}"},
      {"cat", " ~/x{n}"},
      {"cat", " C:\\w\\x{n}"},
      {"cat", " a\\ {n}"},
      {"rm -f", " s/{n}"},
      {"echo", " > s/{n}"},
      {"cat", " --x=s/{n}"},
      {"cat ", "a/"},
      {"cat s/", "../"},
      {"cat ", "s/./"},
      {"cat ", "link-out/../"},
      {"cat ", "s/"},
      {"curl", " https://h{n}.example.com/"},
      {"", "cd s && cat x && "},
      {"", "cd s; cat y; "},
      {"", "cd .. && cat z && "},
      {"", "cd link-out && "},
      {"", "cd s/../s && "},
      {"", "cd /tmp && cat a && "},
      {"", "a\\b "},
      {"", "a#b "},
      {"echo ", "${a:-"},
      {"echo ", "$(echo "},
      {"", "bash -c 'cat s/x'; "},
      {"", "Get-ChildItem s; "},
      {"", "x{n}=1 "},
      {"", "! "},
      {"", "nice "},
  };
  std::vector<std::string> lines;
  for (const auto& [head, unit] : shapes) {
    for (std::size_t size : {200u, 1500u, 5000u}) {
      std::string line = head;
      for (std::size_t n = 0;; ++n) {
        std::string piece = unit;
        if (const auto at = piece.find("{n}"); at != std::string::npos) piece.replace(at, 3, std::to_string(n));
        if (line.size() + piece.size() > size) break;
        line += piece;
      }
      lines.push_back(line + " x");
    }
  }
  return lines;
}

std::vector<std::string> all_texts() {
  std::set<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(ZEPHALT_TEST_DATA_DIR)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.ends_with(kTable)) continue;
    if (path.ends_with(".tsv")) {
      for (const auto& row : zephalt::testing::read_table_file(path)) {
        for (const auto& cell : row.cells) texts.insert(cell);
      }
    } else if (path.ends_with(".jsonl")) {
      for (const auto& row : zephalt::testing::read_table_file(path)) {
        const auto j = nlohmann::json::parse(row.cells[0], nullptr, false);
        if (!j.is_object()) continue;
        for (const auto& [key, value] : j.items()) {
          if (value.is_string()) texts.insert(value.get<std::string>());
          if (value.is_object() && value.contains("path") && value["path"].is_string()) {
            texts.insert(value["path"].get<std::string>());
          }
          if (value.is_object() && value.contains("command") && value["command"].is_string()) {
            texts.insert(value["command"].get<std::string>());
          }
        }
      }
    }
  }
  const std::string corpora = std::string(ZEPHALT_FIXTURES_DIR) + "/commands/";
  if (fs::is_directory(corpora)) {
    for (const auto& entry : fs::directory_iterator(corpora)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        if (entry.path().extension() == ".jsonl") {
          const auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.contains("input") && j["input"].is_string()) texts.insert(j["input"]);
        } else {
          for (const auto& field : zephalt::testing::split_fields(line, "\t")) texts.insert(field);
        }
      }
    }
  }
  for (auto& line : generated_lines()) texts.insert(std::move(line));
  return {texts.begin(), texts.end()};
}

TEST(AnalysisVerdicts, EqualTheStoredTable) {
  const std::string table = std::string(ZEPHALT_TEST_DATA_DIR) + "/" + kTable;
  std::map<std::string, std::string> now;
  std::map<std::string, std::string> shown;
  for (const std::string& text : all_texts()) {
    const std::string key = hex(fnv1a(text));
    now[key] = hex(fnv1a(verdicts_of(text)));
    shown[key] = text.substr(0, 120);
  }
  if (const char* rewrite = std::getenv("ZEPHALT_REWRITE_VERDICTS"); rewrite && std::string(rewrite) == "1") {
    std::ofstream out(table, std::ios::trunc);
    ASSERT_TRUE(out) << table;
    out << "# digest of a text\tdigest of its verdicts (written by this test with ZEPHALT_REWRITE_VERDICTS=1)\n";
    for (const auto& [key, value] : now) out << key << '\t' << value << '\n';
    GTEST_SKIP() << "wrote " << now.size() << " rows to " << table;
  }
  std::size_t compared = 0;
  for (const auto& [number, cells] : zephalt::testing::read_table(kTable)) {
    ASSERT_EQ(cells.size(), 2u) << kTable << ":" << number;
    const auto it = now.find(cells[0]);
    if (it == now.end()) continue;
    ++compared;
    EXPECT_EQ(it->second, cells[1]) << kTable << ":" << number << ": the verdicts changed for: " << shown[cells[0]];
  }
  // The stored table must still describe the cases: a table that matches nothing checks nothing.
  EXPECT_GT(compared, now.size() * 9 / 10) << "rows compared";
}

}  // namespace
}  // namespace zephalt::permissions
