// The command analysis driver, program classification and PowerShell options, walked through
// table files against a fake workspace, plus the driver's limits and a never-crash sweep over
// real command lines.

#include <gtest/gtest.h>
#include <filesystem>
#include "support/table.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/table.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zephalt::permissions::command {
namespace {

// The fake workspace /w every table runs against.
testing::FakeFileSystem make_workspace() {
  testing::FakeFileSystem fs;
  fs.add_file("/w/src/main.rs")
      .add_dir("/w/.git/hooks")
      .add_file("/w/keys/server.PEM")
      .add_file("/w/.env.local")
      .add_file("/w/notes.txt")
      .add_link("/w/link-out", "/etc")
      .add_file("/etc/passwd")
      .add_file("/etc/ssl/openssl.cnf")
      .add_dir("/tmp");
  return fs;
}

const testing::FakeFileSystem& workspace() {
  static const testing::FakeFileSystem fs = make_workspace();
  return fs;
}

CommandAnalysis new_analysis() {
  CommandAnalysis a;
  a.workspace_root = "/w";
  a.path_context = PathContext{&workspace(), PathPlatform::Linux};
  return a;
}

struct Result {
  CommandAnalysis analysis;
  std::optional<std::string> exact;
};

Result analyze(std::string_view line, int depth = 0) {
  Result r{new_analysis(), std::nullopt};
  r.exact = analyze_command(r.analysis, line, depth);
  return r;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (text.empty() || text == "-") return out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return out;
}

std::string scope_list(std::vector<Scope> scopes) {
  std::sort(scopes.begin(), scopes.end());
  std::string out;
  for (Scope s : scopes) {
    if (!out.empty()) out += ",";
    out += enum_name(s);
  }
  return out.empty() ? "-" : out;
}

std::string describe(const Result& r) {
  std::ostringstream os;
  os << "scopes=" << scope_list(r.analysis.scopes) << " opaque=" << r.analysis.opaque
     << " exact=" << r.exact.value_or("-") << "\n";
  for (const auto& reason : r.analysis.reasons) os << "  reason: " << reason << "\n";
  for (const auto& p : r.analysis.paths) {
    os << "  path: " << p.shown_path << " | " << p.relative_path.value_or("-") << " | " << p.reason.value_or("-")
       << "\n";
  }
  return os.str();
}

bool has_reason(const CommandAnalysis& a, std::string_view reason) {
  return std::find(a.reasons.begin(), a.reasons.end(), reason) != a.reasons.end();
}

// Columns: line | scopes (names in Scope order, "," between) | opaque (yes/no) | exact text or "-" |
// reasons that must appear (" ;; " between).
TEST(CommandAnalysis, ScopesByCommandLine) {
  for (const auto& [number, f] : zephalt::testing::read_table("command_scopes.tsv")) {
    ASSERT_GE(f.size(), 4u) << "command_scopes.tsv:" << number;
    const Result r = analyze(f[0]);
    const std::string where = "command_scopes.tsv:" + std::to_string(number) + " " + f[0] + "\n" + describe(r);
    EXPECT_EQ(scope_list(r.analysis.scopes), f[1]) << where;
    EXPECT_EQ(r.analysis.opaque, f[2] == "yes") << where;
    EXPECT_EQ(r.exact.value_or("-"), f[3]) << where;
    if (f.size() > 4) {
      for (const auto& reason : split(f[4], " ;; "))
        EXPECT_TRUE(has_reason(r.analysis, reason)) << reason << "\n" << where;
    }
  }
}

std::string path_entry(const PathCheck& p) {
  std::string flags;
  if (p.outside) flags += 'o';
  if (p.unanalysable) flags += 'u';
  if (p.network_share) flags += 'n';
  if (p.secret) flags += 's';
  if (p.inside_git) flags += 'g';
  if (flags.empty()) flags = "-";
  return p.shown_path + "|" + p.relative_path.value_or("-") + "|" + flags + "|" + p.reason.value_or("-");
}

// Columns: line | path checks in order (" ;; " between), each shown|relative|flags|reason with
// flags o=outside u=unanalysable n=network share s=secret g=inside .git.
TEST(CommandAnalysis, PathsInCommands) {
  for (const auto& [number, f] : zephalt::testing::read_table("command_paths.tsv")) {
    ASSERT_GE(f.size(), 2u) << "command_paths.tsv:" << number;
    const Result r = analyze(f[0]);
    std::vector<std::string> got;
    for (const auto& p : r.analysis.paths) got.push_back(path_entry(p));
    EXPECT_EQ(got, split(f[1], " ;; ")) << "command_paths.tsv:" << number << " " << f[0] << "\n" << describe(r);
  }
}

// Columns: line | expectations (" ;; " between): opaque, not-opaque, scope:NAME, no-scope:NAME,
// reason:TEXT, no-reason:TEXT, inside:PATH (a path check of PATH that lies inside the workspace),
// outside:PATH (a path check of PATH judged outside). "\n" and "\t" in a line stand for the
// characters.
void check_adversarial_table(const std::string& table) {
  const auto rows = zephalt::testing::read_table(table);
  EXPECT_FALSE(rows.empty()) << table << " has no rows";
  for (const auto& [number, f] : rows) {
    ASSERT_GE(f.size(), 2u) << table << ":" << number;
    const std::string line = zephalt::testing::unescape_cell(f[0]);
    const Result r = analyze(line);
    const std::string where = table + ":" + std::to_string(number) + " " + f[0] + "\n" + describe(r);
    for (const auto& e : split(f[1], " ;; ")) {
      if (e == "opaque") {
        EXPECT_TRUE(r.analysis.opaque) << e << "\n" << where;
      } else if (e == "not-opaque") {
        EXPECT_FALSE(r.analysis.opaque) << e << "\n" << where;
      } else if (e.starts_with("scope:")) {
        EXPECT_TRUE(r.analysis.has_scope(*enum_from_name<Scope>(e.substr(6)))) << e << "\n" << where;
      } else if (e.starts_with("no-scope:")) {
        EXPECT_FALSE(r.analysis.has_scope(*enum_from_name<Scope>(e.substr(9)))) << e << "\n" << where;
      } else if (e.starts_with("reason:")) {
        EXPECT_TRUE(has_reason(r.analysis, e.substr(7))) << e << "\n" << where;
      } else if (e.starts_with("no-reason:")) {
        EXPECT_FALSE(has_reason(r.analysis, e.substr(10))) << e << "\n" << where;
      } else if (e.starts_with("inside:") || e.starts_with("outside:")) {
        const bool inside = e.starts_with("inside:");
        const std::string path = e.substr(inside ? 7 : 8);
        const bool found = std::any_of(r.analysis.paths.begin(), r.analysis.paths.end(), [&](const PathCheck& p) {
          return inside ? (p.relative_path == path && !p.outside) : (p.shown_path == path && p.outside);
        });
        EXPECT_TRUE(found) << e << "\n" << where;
      } else {
        ADD_FAILURE() << "unknown expectation " << e << " at " << where;
      }
    }
  }
}

TEST(CommandAnalysis, AdversarialLines) { check_adversarial_table("command_adversarial.tsv"); }

// One table of adversarial lines per kind of weakness; every verdict leans toward asking.
TEST(CommandAnalysis, ShellSyntaxReadAsBashReadsIt) { check_adversarial_table("adversarial_syntax.tsv"); }
TEST(CommandAnalysis, SubscriptsThatRunCommands) { check_adversarial_table("adversarial_subscripts.tsv"); }
TEST(CommandAnalysis, WrappersThatRunPrograms) { check_adversarial_table("adversarial_wrappers.tsv"); }
TEST(CommandAnalysis, ShellLanguageFailsClosed) { check_adversarial_table("adversarial_shell_language.tsv"); }

const std::string kTooDeep = "The command nests shells too deeply, so Zephalt can't see everything it will do.";
const std::string kTooLong = "The command is too long to check, so Zephalt can't see everything it will do.";

TEST(CommandAnalysis, LengthLimit) {
  const std::string at_limit = "echo " + std::string(kMaxCommandBytes - 5, 'a');
  const Result ok = analyze(at_limit);
  EXPECT_FALSE(ok.analysis.opaque);
  EXPECT_EQ(ok.exact, at_limit);

  const Result over = analyze(at_limit + "a");
  EXPECT_EQ(scope_list(over.analysis.scopes), "terminal.execute");
  EXPECT_EQ(over.analysis.reasons, std::vector<std::string>{kTooLong});
  EXPECT_FALSE(over.exact);
}

// `bash -c` nested `levels` times around `inner`, each level quoted for the one outside it.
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

TEST(CommandAnalysis, DepthLimit) {
  const Result direct4 = analyze("cat /etc/passwd", 4);
  EXPECT_TRUE(direct4.analysis.has_scope(Scope::FilesystemOutsideWorkspace));
  EXPECT_FALSE(has_reason(direct4.analysis, kTooDeep));
  const Result direct5 = analyze("cat /etc/passwd", 5);
  EXPECT_EQ(scope_list(direct5.analysis.scopes), "terminal.execute");
  EXPECT_EQ(direct5.analysis.reasons, std::vector<std::string>{kTooDeep});

  // Four levels of bash -c (with backslashes) reach the inner command at depth 4; five do not.
  const Result four = analyze(nest("cat /etc/passwd", 4));
  EXPECT_TRUE(four.analysis.has_scope(Scope::FilesystemOutsideWorkspace)) << describe(four);
  EXPECT_FALSE(has_reason(four.analysis, kTooDeep)) << describe(four);
  const Result five = analyze(nest("cat /etc/passwd", 5));
  EXPECT_TRUE(has_reason(five.analysis, kTooDeep)) << describe(five);
  EXPECT_FALSE(five.analysis.has_scope(Scope::FilesystemOutsideWorkspace)) << describe(five);

  // start re-classifies at depth + 1 inside classification; the limit holds there too.
  std::string starts = "start start start start start cat /etc/passwd";
  const Result launched = analyze(starts);
  EXPECT_TRUE(has_reason(launched.analysis, kTooDeep)) << describe(launched);
}

TEST(CommandAnalysis, LongKeywordAndWrapperRunsArePeeledWithoutRecursion) {
  std::string bangs;
  while (bangs.size() + 2 + 4 <= kMaxCommandBytes) bangs += "! ";
  bangs += "true";
  const Result r = analyze(bangs);
  EXPECT_EQ(scope_list(r.analysis.scopes), "terminal.read_only");

  std::string wrappers;
  while (wrappers.size() + 5 + 8 <= kMaxCommandBytes) wrappers += "nice ";
  wrappers += "rm /etc/x";
  const Result w = analyze(wrappers);
  EXPECT_TRUE(w.analysis.has_scope(Scope::FilesystemOutsideWorkspace));
}

TEST(CommandAnalysis, ControlAndInvisibleCharacters) {
  const std::string detail =
      "The command contains control or invisible characters, so Zephalt can't see everything it will do.";
  for (std::string line : {"echo a\tb", "echo a\r\nls"}) {
    EXPECT_FALSE(analyze(line).analysis.opaque) << line;
  }
  for (std::string line : {"echo a\u200Bb", "echo a\u00ADb", "echo \x01", "echo \xC2\x85", "echo \xFF"}) {
    const Result r = analyze(line);
    EXPECT_TRUE(has_reason(r.analysis, detail)) << line;
    EXPECT_TRUE(r.analysis.has_scope(Scope::TerminalReadOnly)) << line;  // still analysed
  }
}

TEST(CommandAnalysis, TwoParsesAndTheExactText) {
  // Both parses split the same way: one exact text.
  EXPECT_EQ(analyze("echo a#b").exact, "echo a#b");
  // A backslash escapes the letter after it in the shell parse only: no exact text.
  EXPECT_FALSE(analyze("C:\\Tools\\Git.EXE status").exact);
  // A backslash before a space joins the halves only in the shell parse: no exact text.
  const Result differ = analyze("cat a\\ b.txt");
  EXPECT_FALSE(differ.exact);
  // The path parse's unterminated quote is ignored, but that parse has no exact words.
  const Result quote = analyze("echo \"a\\\"b\"");
  EXPECT_FALSE(quote.analysis.opaque) << describe(quote);
  EXPECT_FALSE(quote.exact);
  // Folder changes of one parse do not leak into the other.
  const Result folders = analyze("env -C /etc cat ssl\\openssl.cnf");
  EXPECT_EQ(folders.analysis.working_folder, WorkingFolder::unset());
  // No exact text for redirections, assignments, several commands or dynamic words.
  for (auto line : {"ls > out.txt", "FOO=1 make", "ls; ls", "echo $HOME", "echo `date`"}) {
    EXPECT_FALSE(analyze(line).exact) << line;
  }
  EXPECT_EQ(analyze("ls   -la\tsrc").exact, "ls -la src");
  EXPECT_EQ(analyze("echo '' x").exact, "echo  x");
}

TEST(CommandAnalysis, EncodedPowerShellCommands) {
  const std::string encoded =
      "The command uses an encoded PowerShell command, so Zephalt can't see everything it will do.";
  const std::string undecodable = "The encoded PowerShell command could not be decoded.";

  const Result valid = analyze("powershell -EncodedCommand ZABpAHIA");
  EXPECT_TRUE(has_reason(valid.analysis, encoded));
  EXPECT_TRUE(has_reason(valid.analysis, "Decoded PowerShell command: dir"));
  for (auto line : {"pwsh -enc ZABpAHIA", "pwsh -e ZABpAHIA", "pwsh /ec ZABpAHIA"}) {
    EXPECT_TRUE(has_reason(analyze(line).analysis, "Decoded PowerShell command: dir")) << line;
  }
  // cat /etc/passwd, encoded: the decoded line is analysed.
  const Result inner = analyze("powershell -e YwBhAHQAIAAvAGUAdABjAC8AcABhAHMAcwB3AGQA");
  EXPECT_TRUE(inner.analysis.has_scope(Scope::FilesystemOutsideWorkspace)) << describe(inner);

  for (auto line : {"powershell -enc !!!!", "powershell -enc ZABp", "powershell -enc ANw=", "powershell -enc"}) {
    const Result r = analyze(line);
    EXPECT_TRUE(has_reason(r.analysis, encoded)) << line;
    EXPECT_TRUE(has_reason(r.analysis, undecodable)) << line;
    EXPECT_EQ(scope_list(r.analysis.scopes), "terminal.execute") << line;
  }

  // -ex is the execution policy, not an encoded command.
  const Result policy = analyze("powershell -ex Bypass -c cat /etc/passwd");
  EXPECT_FALSE(has_reason(policy.analysis, encoded));
  EXPECT_TRUE(policy.analysis.has_scope(Scope::FilesystemOutsideWorkspace));

  // A long decoded text is shown cut to 200 characters.
  std::string text(300, 'a');
  std::string utf16;
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < utf16.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(utf16[i]) << 16) |
                       (i + 1 < utf16.size() ? static_cast<unsigned char>(utf16[i + 1]) << 8 : 0) |
                       (i + 2 < utf16.size() ? static_cast<unsigned char>(utf16[i + 2]) : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < utf16.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < utf16.size() ? kAlphabet[n & 63] : '=';
  }
  const Result cut = analyze("pwsh -enc " + b64);
  EXPECT_TRUE(has_reason(cut.analysis, "Decoded PowerShell command: " + std::string(200, 'a') + "\u2026"))
      << describe(cut);
}

// Every field of every fixture line is analysed as a command line, and every argv as a simple
// command; nothing may crash or leave the analysis without scopes.
TEST(CommandAnalysis, NeverCrashesOnRealCommandLines) {
  if (!std::filesystem::is_directory(ZEPHALT_FIXTURES_DIR)) {
    GTEST_SKIP() << "the shared fixtures are not beside this checkout: " << ZEPHALT_FIXTURES_DIR;
  }
  const std::string dir = std::string(ZEPHALT_FIXTURES_DIR) + "/commands/";
  std::size_t analysed = 0;
  const auto check = [&](std::string_view text, const std::string& where) {
    Result r = analyze(text);
    EXPECT_FALSE(r.analysis.scopes.empty()) << where;
    ++analysed;
  };
  for (auto name : {"atomic_red_team_selected.tsv", "codex_command_safety_cases.tsv", "tldr_selected_commands.tsv"}) {
    std::ifstream in(dir + name);
    ASSERT_TRUE(in) << name;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      for (const auto& field : split(line, "\t")) check(field, std::string(name) + ":" + std::to_string(number));
      if (std::string_view(name).starts_with("codex")) {
        const auto fields = split(line, "\t");
        const auto argv = nlohmann::json::parse(fields.empty() ? "" : fields[0], nullptr, false);
        if (!argv.is_array()) continue;
        SimpleCommand command;
        for (const auto& a : argv) {
          if (a.is_string()) command.words.push_back(make_word(a.get<std::string>()));
        }
        CommandAnalysis a = new_analysis();
        (void)analyze_simple_command(a, command, 0);
        ++analysed;
      }
    }
  }
  std::ifstream in(dir + "tree_sitter_bash_corpus_inputs.jsonl");
  ASSERT_TRUE(in);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("input") && j["input"].is_string()) {
      check(j["input"].get<std::string>(), "tree_sitter_bash_corpus_inputs.jsonl:" + std::to_string(number));
    }
  }
  EXPECT_GT(analysed, 2000u);
}

}  // namespace
}  // namespace zephalt::permissions::command
