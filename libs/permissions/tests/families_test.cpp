// The program families, each driven by a table of command lines (tests/data/families/*.tsv):
//   line <TAB> scopes <TAB> opaque <TAB> reasons <TAB> paths
// scopes: the exact set of scope names, space-separated ("-" for none);
// opaque: yes or no;
// reasons: texts that must all be among the reasons, separated by " | " ("-" checks nothing);
//          a text starting "!" must NOT be among them;
// paths: the shown paths checked, in order, space-separated ("-" checks nothing, "=" means none).
// Every line is analysed whole, at depth 0, in a workspace /w on the Linux path rules
// (windows.tsv: in a workspace C:\w on the Windows path rules).

#include <gtest/gtest.h>
#include "support/table.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/families.hpp"
#include "zephalt/permissions/command/parser.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zp = zephalt::permissions;
namespace cmd = zephalt::permissions::command;

namespace {

// The fake is built on the first call and kept for the whole run. Path contexts hold a bare
// pointer to it, so it must outlive each analysis made from it. It is handed out as const, so the
// analysis of one table line cannot change the files another line sees.
const zp::testing::FakeFileSystem& workspace_fs() {
  static const zp::testing::FakeFileSystem fs = [] {
    zp::testing::FakeFileSystem f;
    f.add_dir("/w/src").add_file("/w/src/main.rs").add_file("/w/notes.txt").add_dir("/w/.git/hooks");
    f.add_dir("/w/build").add_dir("/etc").add_dir("/tmp").add_dir("/home/u/.ssh");
    return f;
  }();
  return fs;
}

// This is the same once-built arrangement as the Linux fake, but constructed with a backslash as
// its separator. The paths are written with doubled backslashes because these are ordinary C++
// literals: "C:\\w\\src" is C:\w\src.
const zp::testing::FakeFileSystem& windows_workspace_fs() {
  static const zp::testing::FakeFileSystem fs = [] {
    zp::testing::FakeFileSystem f('\\');
    f.add_dir("C:\\w\\src").add_file("C:\\w\\src\\main.rs").add_file("C:\\w\\notes.txt");
    f.add_dir("C:\\w\\out");
    return f;
  }();
  return fs;
}

// Each call returns a new analysis, because the analysers add their findings to the object they
// are given. Reusing one would carry scopes, reasons and paths from one command line into the
// next.
zp::CommandAnalysis new_family_analysis(bool windows = false) {
  zp::CommandAnalysis a;
  a.workspace_root = windows ? "C:\\w" : "/w";
  // The root and the path context must switch together: a Windows root read with Linux path rules
  // would not be the workspace the tables are written for.
  a.path_context = windows ? zp::PathContext{&windows_workspace_fs(), zp::PathPlatform::Windows}
                           : zp::PathContext{&workspace_fs(), zp::PathPlatform::Linux};
  return a;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The separator depends on whether anything has been written yet, so {"a", "b"} gives "a b" and
  // an empty list gives "". A first part that is itself empty gets no space after it.
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Scopes are sorted by enum value on a copy, which makes the text independent of the order in
// which they were recorded. Duplicates are kept here, while the expected column drops them, so a
// scope recorded twice fails the comparison.
std::string scope_set(const zp::CommandAnalysis& a) {
  std::vector<zp::Scope> scopes = a.scopes;
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::string> names;
  for (auto s : scopes) names.emplace_back(zp::enum_name(s));
  return names.empty() ? "-" : join(names);
}

// The table column is put into the same enum order that the actual scopes are sorted in, so a row
// may name its scopes in any order. An unknown name is reported and kept with the value -1, which
// sorts it to the front. EXPECT is used because gtest's ASSERT macros need a function returning
// void.
std::string normalized_scopes(const std::string& column) {
  if (column == "-") return "-";
  std::vector<std::pair<int, std::string>> named;
  std::istringstream in(column);
  std::string name;
  while (in >> name) {
    auto scope = zp::enum_from_name<zp::Scope>(name);
    EXPECT_TRUE(scope.has_value()) << "unknown scope " << name;
    named.emplace_back(scope ? static_cast<int>(*scope) : -1, name);
  }
  std::sort(named.begin(), named.end());
  // std::unique removes only neighbouring equals, so the sort has to come first.
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<std::string> names;
  for (auto& n : named) names.push_back(n.second);
  return join(names);
}

std::string dump(const zp::CommandAnalysis& a) {
  std::string out = "scopes: " + scope_set(a) + "\nopaque: " + (a.opaque ? "yes" : "no") + "\nreasons:";
  for (const auto& r : a.reasons) out += "\n  " + r;
  out += "\npaths:";
  for (const auto& p : a.paths) out += " " + p.shown_path;
  return out;
}

// Each row is analysed afresh, then its scopes, opacity, reasons and paths are compared, with the
// full result printed on a mismatch. The EXPECT checks let the walk go on, so one run shows the
// failures of many rows. A row with fewer than three columns ends the walk of that table.
void walk_table(const std::string& name, bool windows = false) {
  const std::string file = std::string(ZEPHALT_TEST_DATA_DIR) + "/families/" + name;
  for (const auto& [number, cells] : zephalt::testing::read_table_file(file)) {
    auto cols = cells;
    ASSERT_GE(cols.size(), 3u) << file << ":" << number << ": too few columns";
    // Rows may leave out the last two columns: the padding "-" means "checks nothing", so a
    // three-column row checks only scopes and opacity. The copy above is needed because the row
    // itself is const.
    cols.resize(5, "-");
    SCOPED_TRACE(file + ":" + std::to_string(number) + ": " + cols[0]);
    zp::CommandAnalysis a = new_family_analysis(windows);
    cmd::analyze_command(a, cols[0], 0);
    const std::string detail = dump(a);
    EXPECT_EQ(scope_set(a), normalized_scopes(cols[1])) << detail;
    EXPECT_EQ(a.opaque ? "yes" : "no", cols[2]) << detail;
    if (cols[3] != "-") {
      for (const auto& reason : zephalt::testing::split_fields(cols[3], " | ")) {
        bool negated = reason.starts_with("!");
        std::string text = negated ? reason.substr(1) : reason;
        // A reason must equal the whole text; a part of it is not enough. For "!foo" the text is
        // "foo", present must be false, and the check compares it with !negated, which is false.
        bool present = std::find(a.reasons.begin(), a.reasons.end(), text) != a.reasons.end();
        EXPECT_EQ(present, !negated) << (negated ? "unexpected reason: " : "missing reason: ") << text << "\n"
                                     << detail;
      }
    }
    if (cols[4] != "-") {
      std::vector<std::string> shown;
      for (const auto& p : a.paths) shown.push_back(p.shown_path);
      // "=" is turned into an empty string, which is what join returns when no path was recorded.
      // Otherwise the order of the paths matters, since both sides are compared as one string.
      EXPECT_EQ(join(shown), cols[4] == "=" ? "" : cols[4]) << detail;
    }
  }
}

}  // namespace

TEST(FamilyTables, Interpreters) { walk_table("interpreters.tsv"); }
TEST(FamilyTables, Git) { walk_table("git.tsv"); }
TEST(FamilyTables, Destructive) { walk_table("destructive.tsv"); }
TEST(FamilyTables, ReadOnly) { walk_table("read_only.tsv"); }
TEST(FamilyTables, FileTools) { walk_table("file_tools.tsv"); }
TEST(FamilyTables, Credentials) { walk_table("credentials.tsv"); }
TEST(FamilyTables, Packages) { walk_table("packages.tsv"); }
TEST(FamilyTables, Network) { walk_table("network.tsv"); }
TEST(FamilyTables, Services) { walk_table("services.tsv"); }
TEST(FamilyTables, OrderAndFirstWins) { walk_table("order.tsv"); }
TEST(FamilyTables, Adversarial) { walk_table("adversarial.tsv"); }
TEST(FamilyTables, AttachedAndAbbreviatedOptions) { walk_table("attached_options.tsv"); }
TEST(FamilyTables, OptionValuesPerProgram) { walk_table("option_values.tsv"); }
TEST(FamilyTables, OptionsThatRunWriteOrReadElsewhere) { walk_table("running_options.tsv"); }
TEST(FamilyTables, VerbAfterGlobalOptions) { walk_table("global_options.tsv"); }
TEST(FamilyTables, PathsInOptionValues) { walk_table("option_paths.tsv"); }
TEST(FamilyTables, EverydayLinesStayReadOnly) { walk_table("everyday_lines.tsv"); }
// The only table walked with the Windows flag, so its lines see the backslash fake and the C:\w
// root.
TEST(FamilyTables, OnWindows) { walk_table("windows.tsv", true); }
TEST(FamilyTables, ShellBuiltins) { walk_table("builtins.tsv"); }

// Every builtin the installed bash knows has a row in the builtins table, so a builtin is never
// left to the unknown-program default unseen.
TEST(FamilyTables, EveryBashBuiltinHasARow) {
  // The two options keep startup files from adding output of their own, and compgen -b prints one
  // builtin per line. popen starts a shell that then starts bash, so a missing bash still gives a
  // valid pipe and shows up only in the exit status.
  FILE* pipe = popen("bash --norc --noprofile -c 'compgen -b' 2>/dev/null", "r");
  if (pipe == nullptr) GTEST_SKIP() << "bash cannot be started";
  std::string listed;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) listed += buffer;
  // The status exists only once the pipe has been closed, and closing also waits for the child, so
  // this comes before the skip.
  const int status = pclose(pipe);
  if (status != 0 || listed.empty()) GTEST_SKIP() << "bash is not installed";
  std::vector<std::string> covered;
  for (const auto& row : zephalt::testing::read_table("families/builtins.tsv")) {
    const std::string& line = row.cells.front();
    // The name is the text before the first space: "cd /tmp" gives "cd". For a line without a
    // space, find returns npos and substr keeps the whole line.
    covered.push_back(line.substr(0, line.find(' ')));
  }
  // With no rows read, each builtin would be reported as missing, so the test stops here with one
  // clear failure.
  ASSERT_FALSE(covered.empty());
  std::istringstream names(listed);
  for (std::string name; std::getline(names, name);) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), name), covered.end()) << "no row for the builtin " << name;
  }
}

// A family that does not know the program records nothing, so the next one can take it.
TEST(Families, UnknownProgramsRecordNothing) {
  std::vector<cmd::ShellWord> words{cmd::make_word("x")};
  for (std::string_view program : {"make", "ls", "cat", "ssh"}) {
    zp::CommandAnalysis a = new_family_analysis();
    // The || chain goes on only while each check returns false, so a false result proves that all
    // six ran. They share one analysis, so the emptiness check below covers what any of them might
    // have recorded.
    bool handled = cmd::check_destructive(a, program, words) || cmd::check_file_tool(a, program, words) ||
                   cmd::check_git(a, program, words) || cmd::check_package_manager(a, program, words) ||
                   cmd::check_service_cli(a, program, words) || cmd::check_credential_tool(a, program, words);
    EXPECT_FALSE(handled) << program;
    EXPECT_TRUE(a.scopes.empty() && a.reasons.empty() && a.paths.empty()) << program;
  }
  zp::CommandAnalysis a = new_family_analysis();
  EXPECT_FALSE(cmd::check_read_only_command(a, "make", words, false));
  EXPECT_FALSE(cmd::check_network_tool(a, "make", words));
  // A program name alone does not decide: "playwright" is passed with the word "test", and that
  // pair is not taken.
  EXPECT_FALSE(cmd::check_package_manager(a, "playwright", std::vector<cmd::ShellWord>{cmd::make_word("test")}));
  EXPECT_TRUE(a.scopes.empty());
}

TEST(Families, SecretNamesAndSensitiveVariables) {
  EXPECT_TRUE(cmd::looks_secret_name(std::vector<std::string>{"tokenizer-project"}));
  EXPECT_TRUE(cmd::looks_secret_name(std::vector<std::string>{"kms"}));
  // "kms" alone counts as a secret name but "kmsx" does not, so this entry is not matched as a
  // mere prefix.
  EXPECT_FALSE(cmd::looks_secret_name(std::vector<std::string>{"kmsx", "list"}));
  for (std::string_view name : {"path", "lessopen", "https_proxy", "ssl_cert_file", "zdotdir", "manpager"}) {
    EXPECT_TRUE(cmd::is_sensitive_variable_name(name)) << name;
  }
  EXPECT_TRUE(cmd::is_sensitive_variable("git_trace"));
  // The two functions differ on purpose of this pair: git_trace is sensitive to
  // is_sensitive_variable but not to the narrower is_sensitive_variable_name.
  EXPECT_FALSE(cmd::is_sensitive_variable_name("git_trace"));
  EXPECT_FALSE(cmd::is_sensitive_variable("foo"));
}
