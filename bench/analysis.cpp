// Command analysis time per line, next to a plain whitespace split of the same lines measured in
// the same run, over a corpus of typical lines and the worst cases (16 KiB lines, nesting to depth
// 4 with backslashes, 2,000 operands). The worst cases are run at several lengths to show that
// the time grows linearly with the length of the line.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace {

using namespace zephalt::permissions;
using Clock = std::chrono::steady_clock;

volatile std::size_t g_sink = 0;

testing::FakeFileSystem make_workspace() {
  testing::FakeFileSystem fs;
  fs.add_file("/w/src/main.rs").add_dir("/w/.git/hooks").add_file("/w/notes.txt").add_link("/w/link", "/etc");
  return fs;
}

std::size_t whitespace_split(const std::string& line) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : line) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Mean nanoseconds per line of `fn` over `lines`, repeated until at least ~200 ms have passed.
template <typename Fn>
double ns_per_line(const std::vector<std::string>& lines, Fn fn) {
  std::size_t rounds = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    for (const auto& l : lines) g_sink = g_sink + fn(l);
    ++rounds;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(rounds * lines.size());
}

std::string nest(std::string inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    std::string quoted = "\"";
    for (char c : inner) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    inner = "bash -c " + quoted + "\"";
  }
  return inner;
}

std::string repeat_to(const std::string& unit, std::size_t bytes, const std::string& tail = "") {
  std::string out;
  while (out.size() + unit.size() + tail.size() <= bytes) out += unit;
  return out + tail;
}

void report(const char* name, const std::vector<std::string>& lines, const testing::FakeFileSystem& fs) {
  const auto analyse = [&](const std::string& line) {
    CommandAnalysis a;
    a.workspace_root = "/w";
    a.path_context = PathContext{&fs, PathPlatform::Linux};
    const auto exact = command::analyze_command(a, line, 0);
    return a.scopes.size() + (exact ? 1 : 0);
  };
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  const double analysis = ns_per_line(lines, analyse);
  const double split = ns_per_line(lines, whitespace_split);
  std::printf("%-34s %6zu lines %8zu B/line  analysis %12.0f ns/line  split %10.0f ns/line  ratio %7.1fx  %6.1f ns/B\n",
              name, lines.size(), bytes / lines.size(), analysis, split, analysis / split,
              analysis / static_cast<double>(bytes / lines.size()));
}

}  // namespace

int main() {
  const testing::FakeFileSystem fs = make_workspace();

  std::vector<std::string> typical{
      "git status",
      "ls -la src",
      "cat src/main.rs | grep -n TODO",
      "npm install --save-dev typescript",
      "cargo build --release 2>&1 | tail -20",
      "rm -rf build && mkdir build",
      "python3 -m pip install requests",
      "bash -c \"cd src && make test\"",
      "echo $(date) > notes.txt",
      "find . -name '*.rs' -exec wc -l {} +",
      "powershell -NoProfile -Command Get-ChildItem C:\\w\\src",
      "cmd /c dir C:\\Users\\me\\project",
      "curl -s https://docs.python.org/3/ -o out.html",
      "FOO=1 PATH=/tmp make -j8",
      "sudo -u admin systemctl restart nginx",
  };
  std::ifstream tldr(std::string(ZEPHALT_BENCH_FIXTURES) + "/commands/tldr_selected_commands.tsv");
  std::string row;
  bool header = true;
  while (std::getline(tldr, row)) {
    if (header) {
      header = false;
      continue;
    }
    const auto tab = row.rfind('\t');
    if (tab != std::string::npos) typical.push_back(row.substr(tab + 1));
  }
  report("typical lines", typical, fs);

  std::printf("\nworst cases (time per line should grow linearly with its length):\n");
  for (std::size_t bytes : {2048u, 4096u, 8192u, 16384u}) {
    const std::string label = std::to_string(bytes) + " B";
    report(("\"a \" repeated, " + label).c_str(), {repeat_to("a ", bytes)}, fs);
    report(("\"! \" repeated, " + label).c_str(), {repeat_to("! ", bytes, "true")}, fs);
    report(("\"nice \" repeated, " + label).c_str(), {repeat_to("nice ", bytes, "rm x")}, fs);
    report(("paths with backslashes, " + label).c_str(), {repeat_to("a\\b ", bytes)}, fs);
  }
  for (std::size_t operands : {250u, 500u, 1000u, 2000u}) {
    std::string line = "cat";
    for (std::size_t i = 0; i < operands; ++i) line += " s/" + std::to_string(i);  // 2,000 operands stay under 16 KiB
    report(("cat with " + std::to_string(operands) + " operands").c_str(), {line}, fs);
  }
  for (int depth = 1; depth <= 4; ++depth) {
    const std::string inner = "cat C:\\w\\src\\main.rs \"a b\" $(ls src\\x)";
    report(("bash -c nested to depth " + std::to_string(depth)).c_str(), {nest(inner, depth)}, fs);
  }
  return g_sink == 42 ? 1 : 0;
}
