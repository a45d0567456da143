// Parse time per command line, against a plain whitespace split of the same
// lines measured in the same run. The hostile lines are timed at growing
// lengths: the ratio per byte should stay flat (linear time). Lines with
// thousands of words also measure the allocator: glibc gives freed heap back
// to the system between runs, and refaulting those pages dominates there.

#include "zephalt/permissions/command/parser.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace zephalt::permissions::command;
using Clock = std::chrono::steady_clock;

std::size_t whitespace_split(const std::string& line) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : line) {
    const bool blank = c == ' ' || c == '\t' || c == '\n';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

template <typename F>
double ns_per_line(const std::vector<std::string>& lines, F&& f) {
  std::size_t sink = 0;
  std::size_t rounds = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(200)) {
    for (const auto& line : lines) sink += f(line);
    ++rounds;
    now = Clock::now();
  }
  if (sink == 42) std::puts("");
  const double ns = std::chrono::duration<double, std::nano>(now - start).count();
  return ns / static_cast<double>(rounds * lines.size());
}

std::size_t parse_both(const std::string& line) {
  auto shell = parse_shell(line, ParseMode::Shell);
  auto path = parse_shell(line, ParseMode::Path);
  return shell.commands.size() + path.commands.size();
}

std::string repeat(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

}  // namespace

int main() {
  const std::vector<std::string> typical = {
      "git status",
      "cat src/main.rs | grep -n 'fn main' > out.txt 2>&1",
      "cd build && cmake --build . -j4 && ctest --output-on-failure",
      "FOO=1 BAR=\"x y\" make -C libs/native-core all",
      "echo \"$(date +%Y-%m-%d)\" >> log.txt; ls -la ~/projects/*.md",
      R"(C:\Tools\git.exe -C "C:\Users\me\repo" log --oneline -n 5)",
      "powershell -NoProfile -Command \"Get-ChildItem $env:TEMP | Remove-Item\"",
      "find . -name '*.o' -exec rm {} + && echo ${HOME:-/root}",
  };
  const double parse = ns_per_line(typical, parse_both);
  const double split = ns_per_line(typical, whitespace_split);
  std::printf("typical lines (both modes): %.0f ns/line, whitespace split %.0f ns/line, ratio %.1f\n", parse, split,
              parse / split);

  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"words", "a "},
      {"bangs", "! "},
      {"quotes", "\"\" '' "},
      {"substitutions", "$(x) "},
      {"nested expansions", "${a:-"},
      {"backslashes", "\\\\ "},
      {"carets", "^&"},
      {"references", "%a%!b!"},
      {"redirections", "2>&1 >x "},
  };
  for (const auto& [name, piece] : hostile) {
    std::printf("%-18s", name);
    double first = 0;
    for (std::size_t size : {1024u, 4096u, 16384u}) {
      const std::vector<std::string> lines = {repeat(piece, size)};
      const double line_ns = ns_per_line(lines, parse_both);
      const double base_ns = ns_per_line(lines, whitespace_split);
      const double per_byte = line_ns / static_cast<double>(lines[0].size());
      if (first == 0) first = per_byte;
      std::printf("  %5zu B: %8.0f ns (split x%.1f, per byte x%.2f of 1 KiB)", size, line_ns, line_ns / base_ns,
                  per_byte / first);
    }
    std::printf("\n");
  }
}
