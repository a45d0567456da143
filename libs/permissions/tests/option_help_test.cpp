// Every option an installed program documents in its --help is in that program's option table,
// so that no option of a program the analysis calls read-only is left unclassified (an option
// missing from a table would make the program ask, but it also means the table was never checked
// against the program). Programs that are not installed are skipped with a message.

#include <gtest/gtest.h>
#include "support/table.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/command/options.hpp"

extern char** environ;

namespace cmd = zephalt::permissions::command;

namespace {

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

// Runs the program with one argument under the C locale, standard input empty, and answers its
// standard output and error together, read to the end.
std::string run_help(const std::string& program, const char* argument) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text{"LC_ALL=C", "LANG=C", "PAGER=cat", "MANPAGER=cat", "TERM=dumb"};
  if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return text;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The option names of a help text: on every line that begins (after blanks) with "-", the
// words "-x" and "--name" before the description (which starts after two blanks or a tab).
std::vector<std::string> documented_options(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] != '-') continue;
    std::string head = line.substr(start);
    const auto gap = std::min(head.find("  "), head.find('\t'));
    if (gap != std::string::npos) head.resize(gap);
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] != '-' || (i > 0 && (name_char(head[i - 1]) || head[i - 1] == '='))) continue;
      std::size_t j = i + 1;
      if (j < head.size() && head[j] == '-') ++j;
      std::size_t k = j;
      const bool single = j == i + 1;
      const bool alnum = k < head.size() && name_char(head[k]) && head[k] != '-' && head[k] != '_';
      if (single && k < head.size() && (head[k] == '?' || head[k] == '#')) {
        ++k;
      } else if (alnum) {
        while (k < head.size() && name_char(head[k])) ++k;
      }
      const std::string name = head.substr(i, k - i);
      i = k;
      if (k == j) continue;
      if (single && name.size() != 2) continue;                         // "-NUM", "-ps": not a short option
      if (!single && name.find("TYPE") != std::string::npos) continue;  // a placeholder in a name
      names.push_back(name);
    }
  }
  return names;
}

bool in_table(const cmd::OptionTable& table, const std::string& name) {
  if (name.size() == 2) return table.find_short(name[1]) != nullptr;
  for (const auto& rule : table.entries()) {
    if (rule.name == name) return true;
  }
  return false;
}

}  // namespace

TEST(OptionHelp, ParsesTheUsualHelpLayouts) {
  const std::string help =
      "Usage: x [OPTION]... FILE\n"
      "  -a, --all                  do not ignore -z entries\n"
      "      --block-size=SIZE      scale sizes\n"
      "  -d --data                  only data\n"
      "  -NUM                       a count\n"
      "  -?, -h                     help\n";
  EXPECT_EQ(documented_options(help),
            (std::vector<std::string>{"-a", "--all", "--block-size", "-d", "--data", "-?", "-h"}));
}

TEST(OptionHelp, EveryDocumentedOptionIsClassified) {
  int checked = 0;
  for (std::string_view program : cmd::programs_with_option_tables()) {
    SCOPED_TRACE(std::string(program));
    const cmd::OptionTable* table = cmd::program_option_table(program);
    ASSERT_NE(table, nullptr);
    const auto found = find_on_path(program);
    if (!found) {
      std::printf("[ SKIPPED  ] %.*s is not installed here\n", static_cast<int>(program.size()), program.data());
      continue;
    }
    std::vector<std::string> names = documented_options(run_help(*found, "--help"));
    if (names.empty()) names = documented_options(run_help(*found, "-h"));
    if (names.empty()) {
      std::printf("[   NOTE   ] %.*s documents no options in its help\n", static_cast<int>(program.size()),
                  program.data());
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(in_table(*table, name)) << program << " documents " << name << ", which its table does not hold";
    }
    ++checked;
  }
  EXPECT_GT(checked, 0) << "none of the programs with an option table is installed";
}

// A program of the read-only family that is installed here and has no option table is listed,
// with how its options are judged, in own_option_rules.tsv.
TEST(OptionHelp, EveryInstalledReadOnlyProgramHasATableOrARule) {
  const auto rows = zephalt::testing::read_table("own_option_rules.tsv");
  ASSERT_FALSE(rows.empty()) << "own_option_rules.tsv is missing or empty";
  std::set<std::string> listed;
  for (const auto& row : rows) listed.insert(row.cells.at(0));
  for (std::string_view program : cmd::read_only_programs()) {
    if (cmd::program_option_table(program) != nullptr || listed.contains(std::string(program))) continue;
    if (!find_on_path(program)) {
      std::printf("[ SKIPPED  ] %.*s is not installed here\n", static_cast<int>(program.size()), program.data());
      continue;
    }
    ADD_FAILURE() << program << " is installed, judged read-only, and has neither an option table nor a rule";
  }
}
