#include "zephalt/base/platform/proc.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zephalt::core::platform {
namespace {

// The next field separated by spaces; empty at the end of the line.
std::string_view next_field(std::string_view& rest) noexcept {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && rest[length] != ' ' && rest[length] != '\n') ++length;
  const std::string_view field(rest.data(), length);
  rest.remove_prefix(length);
  return field;
}

// A whole decimal number, optionally negative; nothing for anything else.
template <typename T>
std::optional<T> number_of(std::string_view field) noexcept {
  bool negative = false;
  if (!field.empty() && field.front() == '-') {
    negative = true;
    field.remove_prefix(1);
  }
  if (field.empty() || field.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return negative ? static_cast<T>(-static_cast<long long>(value)) : static_cast<T>(value);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) noexcept {
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> ... <starttime (field 22)> ...". The name may
  // hold anything, ")" and spaces included: the fields start after the last ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line;
  rest.remove_prefix(close + 1);
  const std::string_view state = next_field(rest);
  if (state.size() != 1) return std::nullopt;
  ProcStat stat;
  stat.state = state.front();
  const auto ppid = number_of<pid_t>(next_field(rest));
  const auto pgrp = number_of<pid_t>(next_field(rest));
  const auto session = number_of<pid_t>(next_field(rest));
  if (!ppid || !pgrp || !session) return std::nullopt;
  stat.ppid = *ppid;
  stat.pgrp = *pgrp;
  stat.session = *session;
  for (int index = 7; index < 22; ++index) next_field(rest);
  const auto start = number_of<unsigned long long>(next_field(rest));
  if (!start) return std::nullopt;
  stat.start = *start;
  return stat;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) noexcept {
  // "/proc/<pid>/stat", written without the C library's formatting.
  char path[32] = "/proc/";
  char digits[16];
  int count = 0;
  for (auto rest = static_cast<unsigned long>(pid); count == 0 || rest > 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  int at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char* p = "/stat"; *p != '\0'; ++p) path[at++] = *p;
  path[at] = '\0';

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The line is short (the name is at most 15 bytes) and comes whole from one read.
  char text[1024];
  ssize_t got = 0;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(text, static_cast<std::size_t>(got)));
}

std::int32_t exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace zephalt::core::platform
