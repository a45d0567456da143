// The parser against the shells themselves. Lines come from a small seeded grammar (quotes of
// each kind, escapes, comments, expansions, separators, here-documents). bash prints how it
// parsed a line when the line is the body of a function (`declare -f`); reading that printout
// must give the same simple commands and words as reading the line, unless the analysis already
// calls the line opaque. A line that bash and dash (Debian's sh) do not both accept, or both
// reject, is read differently by them and must be opaque as well. Nothing generated is run: bash
// only defines the function, and both shells are asked for a syntax check (-n).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/parser.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zephalt::permissions::command {
namespace {

namespace fs = std::filesystem;

constexpr int kLines = 200;

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command line of this test (fixed text around a file name) and collects its
// standard output until the child closes it.
ShellRun run(const std::string& command) {
  ShellRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, got);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string line() {
    std::string out = command();
    const int more = pick(3);
    for (int i = 0; i < more; ++i) {
      static const char* const kSeparators[] = {" ; ", " && ", " || ", " | ", "\n", " & "};
      out += kSeparators[pick(6)];
      out += command();
    }
    static const char* const kComments[] = {" # it's a \"note\" ; b x", " # note ; b x", " #x y"};
    if (pick(3) == 0) out += kComments[pick(3)];
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string command() {
    static const char* const kPrograms[] = {"a", "b", "c1", "a\\b", "'a b'", "\"c\"d"};
    std::string out = kPrograms[pick(6)];
    const int args = pick(4);
    for (int i = 0; i < args; ++i) out += " " + word();
    if (pick(8) == 0) out += " <<EOF\nbody ; x 'y\nEOF\n";
    return out;
  }

  std::string word() {
    std::string out = atom();
    if (pick(3) == 0) out += atom();
    return out;
  }

  std::string atom() {
    static const char* const kAtoms[] = {
        "x",          "-v",       "p/q",      "1",       "'s t'",   "'#'",   "';'",      "\"d $v\"",    "\"\\\"\"",
        "\"a\\\\b\"", "$'a\\'b'", "$'\\x41'", "$'q'",    "\\;",     "\\\\",  "\\#",      "\\ ",         "\\a",
        "\\'",        "$v",       "${v}",     "${v:-w}", "$(c2 x)", "a#b",   "#",        "${v:-'a b'}", "\"${v#'}'}\"",
        "`c3`",       "{p,q}",    "\\\n",     "$'\\''",  "\"#\"",   "${#v}", "$((1+2))", "\"$'x'\""};
    return kAtoms[pick(static_cast<int>(std::size(kAtoms)))];
  }

  std::mt19937 rng_;
};

std::vector<std::string> commands_of(std::string_view text) {
  std::vector<std::string> out;
  for (const SimpleCommand& c : parse_shell(text, ParseMode::Shell).commands) {
    std::string rendered = c.after_pipe ? "|" : "";
    for (const ShellWord& w : c.words) rendered += "[" + w.text + "]";
    for (const Redirection& r : c.redirections) rendered += "<>[" + r.target.text + "]";
    out.push_back(rendered);
  }
  return out;
}

bool analysis_is_opaque(const std::string& line) {
  static const testing::FakeFileSystem fs = [] {
    testing::FakeFileSystem f;
    f.add_dir("/w");
    return f;
  }();
  CommandAnalysis a;
  a.workspace_root = "/w";
  a.path_context = PathContext{&fs, PathPlatform::Linux};
  (void)analyze_command(a, line, 0);
  return a.opaque;
}

// A path as one shell word.
std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shown(const std::string& line) {
  std::string out;
  for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// A text as one single-quoted shell word.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One script per shell: each line is defined as the body of a function inside a subshell, so a
// line the shell rejects ends only that subshell. bash also prints the function it parsed.
std::string script(const std::vector<std::string>& lines, bool print) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += "l=" + single_quoted(lines[i]) + "\n";
    out += "( eval \"f() {\n$l\n}\"" + std::string(print ? " && declare -f f" : "") + " ) 2>/dev/null";
    out += print ? "" : " >/dev/null";
    out += "; echo \"@@END $?\"\n";
  }
  return out;
}

// The output of each line: the text before its end marker, and the status in the marker.
std::vector<std::pair<std::string, int>> results(const std::string& out) {
  std::vector<std::pair<std::string, int>> r;
  std::size_t from = 0;
  while (true) {
    const auto mark = out.find("@@END ", from);
    if (mark == std::string::npos) break;
    const auto eol = out.find('\n', mark);
    r.emplace_back(out.substr(from, mark - from), std::atoi(out.c_str() + mark + 6));
    from = eol == std::string::npos ? out.size() : eol + 1;
  }
  return r;
}

TEST(ShellDifferential, ParserReadsLinesAsBashAndDashDo) {
  if (run("bash --version >/dev/null 2>&1 && dash -c true >/dev/null 2>&1 && echo ok").out != "ok\n") {
    GTEST_SKIP() << "bash and dash are needed";
  }
  std::vector<std::string> lines;
  for (unsigned seed = 1; seed <= kLines; ++seed) lines.push_back(Generator(seed).line());

  const fs::path dir = fs::temp_directory_path() / ("zephalt-differential-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(dir / "bash.sh") << script(lines, true);
  std::ofstream(dir / "dash.sh") << script(lines, false);
  const ShellRun bash = run("bash --norc --noprofile " + quoted(dir / "bash.sh") + " 2>/dev/null");
  const ShellRun dash = run("dash " + quoted(dir / "dash.sh") + " 2>/dev/null");
  fs::remove_all(dir, ec);
  const auto by_bash = results(bash.out);
  const auto by_dash = results(dash.out);
  ASSERT_EQ(by_bash.size(), lines.size()) << bash.out;
  ASSERT_EQ(by_dash.size(), lines.size()) << dash.out;

  int compared = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const unsigned seed = static_cast<unsigned>(i + 1);
    const bool opaque = analysis_is_opaque(line);
    const bool bash_accepts = by_bash[i].second == 0;
    const bool dash_accepts = by_dash[i].second == 0;
    if (bash_accepts != dash_accepts) {
      EXPECT_TRUE(opaque) << "seed " << seed << ": bash and dash disagree on " << shown(line);
      continue;
    }
    if (!bash_accepts) continue;  // neither shell accepts the line: it never runs
    const std::string& printed = by_bash[i].first;
    const auto open = printed.find("{ \n");
    const auto close = printed.rfind("\n}");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && close > open) << printed;
    const std::string body = printed.substr(open + 3, close - open - 3);
    ++compared;
    if (opaque) continue;
    EXPECT_EQ(commands_of(line), commands_of(body)) << "seed " << seed << ": " << shown(line) << "\nbash reads it as:\n"
                                                    << body;
  }
  EXPECT_GT(compared, kLines / 2);
}

}  // namespace
}  // namespace zephalt::permissions::command
