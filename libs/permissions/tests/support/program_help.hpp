#pragma once
// Reading an installed program's own help: finding it on PATH, running it with --help under the C
// locale, and the option names its help documents.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zephalt::testing {

inline std::optional<std::string> find_on_path(std::string_view program) {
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
inline std::string run_help(const std::string& program, const char* argument) {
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

inline bool help_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The option names of a help text: on every line that begins (after blanks) with "-", the
// words "-x" and "--name" before the description (which starts after two blanks or a tab).
inline std::vector<std::string> documented_options(const std::string& help) {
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
      if (head[i] != '-' || (i > 0 && (help_name_char(head[i - 1]) || head[i - 1] == '='))) continue;
      std::size_t j = i + 1;
      if (j < head.size() && head[j] == '-') ++j;
      std::size_t k = j;
      const bool single = j == i + 1;
      const bool alnum = k < head.size() && help_name_char(head[k]) && head[k] != '-' && head[k] != '_';
      if (single && k < head.size() && (head[k] == '?' || head[k] == '#')) {
        ++k;
      } else if (alnum) {
        while (k < head.size() && help_name_char(head[k])) ++k;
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

// The help of an installed program, from --help or, when that documents no options, -h.
// Overstruck letters ("X\bX", "_\bX") are read as the letter they show.
inline std::string program_help(const std::string& path) {
  std::string text = run_help(path, "--help");
  if (documented_options(text).empty()) text += run_help(path, "-h");
  std::string plain;
  for (char c : text) {
    if (c == '\b') {
      if (!plain.empty()) plain.pop_back();
    } else {
      plain.push_back(c);
    }
  }
  return plain;
}

// Whether the help text names the option anywhere (in a table row, a usage line or the prose):
// the word "-x" or "--name" with no name character next to it.
inline bool help_mentions(std::string_view help, std::string_view option) {
  for (auto at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const bool before = at == 0 || !(help_name_char(help[at - 1]));
    const std::size_t end = at + option.size();
    const bool after = end >= help.size() || !help_name_char(help[end]);
    if (before && after) return true;
  }
  return false;
}

// The options a help text shows with an optional value, "--name[=VALUE]" or "-x[VALUE]": the
// program takes such a value only attached, and the word after the option is never its value.
inline std::vector<std::string> optional_value_options(std::string_view help) {
  std::vector<std::string> names;
  for (std::size_t at = help.find('-'); at != std::string_view::npos; at = help.find('-', at + 1)) {
    if (at > 0 && (help_name_char(help[at - 1]) || help[at - 1] == '=')) continue;
    const bool single = at + 1 < help.size() && help[at + 1] != '-';
    std::size_t end = single ? at + 1 : at + 2;
    const std::size_t name_start = end;
    while (end < help.size() && help_name_char(help[end])) ++end;
    if (end == name_start || end >= help.size() || help[end] != '[') continue;
    if (single ? end - name_start != 1 : (end + 1 >= help.size() || help[end + 1] != '=')) continue;
    names.emplace_back(help.substr(at, end - at));
  }
  return names;
}

}  // namespace zephalt::testing
