// Command analysis time per line, next to a plain whitespace split of the same lines measured in
// the same run: a corpus of typical lines, nesting to depth 4 with backslashes, and a sweep of line
// shapes at 1 to 16 KiB that prints each shape's cost per KiB and per word, its growth with length,
// and the worst shapes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zephalt/base/platform/host.hpp"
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

// One analysis of a line; what it found, so the work can't be optimised away.
std::size_t analyse_line(const testing::FakeFileSystem& fs, const std::string& line) {
  CommandAnalysis a;
  a.workspace_root = "/w";
  a.path_context = PathContext{&fs, PathPlatform::Linux};
  const auto exact = command::analyze_command(a, line, 0);
  return a.scopes.size() + (exact ? 1 : 0);
}

void report(const char* name, const std::vector<std::string>& lines, const testing::FakeFileSystem& fs) {
  const auto analyse = [&](const std::string& line) { return analyse_line(fs, line); };
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  const double analysis = ns_per_line(lines, analyse);
  const double split = ns_per_line(lines, whitespace_split);
  std::printf("%-34s %6zu lines %8zu B/line  analysis %12.0f ns/line  split %10.0f ns/line  ratio %7.1fx  %6.1f ns/B\n",
              name, lines.size(), bytes / lines.size(), analysis, split, analysis / split,
              analysis / static_cast<double>(bytes / lines.size()));
}

// One shape of hostile line: `head`, then `unit` repeated (each "{n}" in it numbered, each copy
// followed later by one `closer`, for nesting) until the line reaches a size, then `tail`.
struct Shape {
  const char* name;
  std::string head;
  std::string unit;
  std::string closer;
  std::string tail;
};

std::string build(const Shape& shape, std::size_t bytes) {
  std::string line = shape.head;
  std::string closers;
  for (std::size_t n = 0;; ++n) {
    std::string unit = shape.unit;
    for (auto at = unit.find("{n}"); at != std::string::npos; at = unit.find("{n}")) {
      unit.replace(at, 3, std::to_string(n));
    }
    if (line.size() + unit.size() + closers.size() + shape.closer.size() + shape.tail.size() > bytes) break;
    line += unit;
    closers += shape.closer;
  }
  return line + closers + shape.tail;
}

// Median nanoseconds of one call of `fn` on `line`, over at least 3 calls and ~40 ms: the
// median keeps a busy machine's pauses out of the figure.
template <typename Fn>
double median_ns(const std::string& line, Fn fn) {
  std::vector<double> samples;
  const auto start = Clock::now();
  while (samples.size() < 3 || Clock::now() - start < std::chrono::milliseconds(40)) {
    const auto t0 = Clock::now();
    g_sink = g_sink + fn(line);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// Every shape at 1 to 16 KiB. Per shape: time per KiB and per word at 16 KiB, the ratio to a
// whitespace split of the same line, and the growth of the time per byte from 2 KiB to 16 KiB
// (1.0 is linear; a quadratic cost shows as about 8). The worst shape is printed last.
void sweep(const testing::FakeFileSystem& fs, const std::string& only) {
  const std::vector<Shape> shapes{
      {"words", "", "a ", "", ""},
      {"negations", "", "! ", "", "true"},
      {"wrappers", "", "nice ", "", "rm x"},
      {"backslash paths", "", "a\\b ", "", ""},
      {"operands inside", "cat", " s/{n}", "", ""},
      {"operands outside", "cat", " /etc/x{n}", "", ""},
      {"parent operands", "cat", " ../x{n}", "", ""},
      {"home operands", "cat", " ~/x{n}", "", ""},
      {"drive operands", "cat", " C:\\w\\x{n}", "", ""},
      {"escaped spaces", "cat", " a\\ {n}", "", ""},
      {"write operands", "rm -f", " s/{n}", "", ""},
      {"git operands", "git add", " s/{n}", "", ""},
      {"redirections", "echo", " > s/{n}", "", ""},
      {"option values", "cat", " --x=s/{n}", "", ""},
      {"options", "ls", " -l", "", ""},
      {"one long path", "cat ", "a/", "", ""},
      {"one path of ..", "cat s/", "../", "", ""},
      {"urls", "curl", " https://h{n}.example.com/", "", ""},
      {"substitutions", "echo", " $(a)", "", ""},
      {"backticks", "echo", " `a`", "", ""},
      {"process substitutions", "cat", " <(a)", "", ""},
      {"arithmetic", "echo", " $((1))", "", ""},
      {"expansions", "echo", " ${a:-b}", "", ""},
      {"nested expansions", "echo ", "${a:-", "}", ""},
      {"nested substitutions", "echo ", "$(echo ", ")", ""},
      {"hashes", "", "a#b ", "", ""},
      {"single quotes", "echo", " 'a b'", "", ""},
      {"double quotes", "echo", " \"a $b\"", "", ""},
      {"unterminated quote", "echo", " a", "", " 'x"},
      {"braces", "echo", " {a,b}", "", ""},
      {"cmd references", "echo", " %A%", "", ""},
      {"delayed references", "echo", " !a!", "", ""},
      {"non-ASCII words", "echo", " \xC3\xA9", "", ""},
      {"assignments", "", "x{n}=1 ", "", "true"},
      {"commands", "", "a; ", "", "true"},
      {"pipelines", "", "a | ", "", "true"},
      {"folder changes", "", "cd s && ", "", "cat x"},
      {"nested shells", "", "bash -c 'cat s/x'; ", "", ""},
      {"find actions", "find .", " -exec rm {} ;", "", ""},
      {"cmdlets", "", "Get-ChildItem s; ", "", ""},
  };
  const auto analyse = [&](const std::string& line) { return analyse_line(fs, line); };
  constexpr std::array<std::size_t, 5> kSizes{1024, 2048, 4096, 8192, 16384};
  std::printf("\nshapes at 1-16 KiB (growth: time per byte at 16 KiB over 2 KiB; 1.0 is linear):\n");
  std::printf("%-22s %9s %9s %9s %9s %9s  %9s %8s %10s %7s\n", "shape", "1 KiB", "2 KiB", "4 KiB", "8 KiB", "16 KiB",
              "ms/KiB", "us/word", "x split", "growth");
  const Shape* worst_kib = nullptr;
  const Shape* worst_word = nullptr;
  double worst_kib_ms = 0;
  double worst_word_us = 0;
  double worst_growth = 0;
  const Shape* worst_growth_shape = nullptr;
  int not_linear = 0;
  for (const Shape& shape : shapes) {
    if (!only.empty() && only != shape.name) continue;
    std::array<double, kSizes.size()> ns{};
    std::array<std::size_t, kSizes.size()> bytes{};
    std::string largest;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      const std::string line = build(shape, kSizes[i]);
      bytes[i] = line.size();
      ns[i] = median_ns(line, analyse);
      largest = line;
    }
    const std::size_t last = kSizes.size() - 1;
    const double split = median_ns(largest, whitespace_split);
    const double per_kib_ms = ns[last] / 1e6 / (static_cast<double>(bytes[last]) / 1024.0);
    const double per_word_us =
        ns[last] / 1e3 / static_cast<double>(std::max<std::size_t>(1, whitespace_split(largest)));
    const double growth = (ns[last] / static_cast<double>(bytes[last])) / (ns[1] / static_cast<double>(bytes[1]));
    const bool linear = growth < 2.5;
    if (!linear) ++not_linear;
    std::printf("%-22s", shape.name);
    for (double v : ns) std::printf(" %7.0fus", v / 1e3);
    std::printf("  %9.3f %8.2f %9.0fx %6.1f%s\n", per_kib_ms, per_word_us, ns[last] / split, growth,
                linear ? "" : "  NOT LINEAR");
    if (per_kib_ms > worst_kib_ms) worst_kib_ms = per_kib_ms, worst_kib = &shape;
    // A shape that stays a few words long (one long path) has no cost per word worth the name.
    if (whitespace_split(largest) >= 100 && per_word_us > worst_word_us) {
      worst_word_us = per_word_us;
      worst_word = &shape;
    }
    if (growth > worst_growth) worst_growth = growth, worst_growth_shape = &shape;
  }
  if (worst_kib == nullptr) {
    std::printf("no shape named %s\n", only.c_str());
    return;
  }
  std::printf("worst shape per KiB: %s, %.3f ms per KiB (a 16 KiB line %.1f ms)\n", worst_kib->name, worst_kib_ms,
              worst_kib_ms * 16);
  if (worst_word != nullptr) {
    std::printf("worst shape per word (of those with 100 words or more): %s, %.2f us per word\n", worst_word->name,
                worst_word_us);
  }
  std::printf("largest growth: %s, %.1f; shapes not linear: %d of %zu\n", worst_growth_shape->name, worst_growth,
              not_linear, shapes.size());
}

}  // namespace

// With a shape's name (or "typical lines") as its argument, the bench runs only that part (for a
// profiler).
int main(int argc, char** argv) {
  // The heap keeps freed memory as the application's does.
  zephalt::core::platform::keep_freed_heap_memory();
  const testing::FakeFileSystem fs = make_workspace();
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "typical lines") {
    sweep(fs, only);
    return g_sink == 42 ? 1 : 0;
  }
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
  if (!only.empty()) return g_sink == 42 ? 1 : 0;

  sweep(fs, {});

  std::printf("\nnesting (bounded at depth 4):\n");
  for (int depth = 1; depth <= 4; ++depth) {
    const std::string inner = "cat C:\\w\\src\\main.rs \"a b\" $(ls src\\x)";
    report(("bash -c nested to depth " + std::to_string(depth)).c_str(), {nest(inner, depth)}, fs);
  }
  return g_sink == 42 ? 1 : 0;
}
