#pragma once
// What the host and the guard program (zephalt/base/platform/guard.hpp) both read of processes: the
// /proc/<pid>/stat line, the list of processes and a wait status.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zephalt::core::platform {

// The fields of /proc/<pid>/stat that tell one process from another: its state letter, parent,
// group, session and start time (which tells a reused process id from the process seen before).
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;
};

// The fields of one stat line; nothing when the line is cut short or malformed.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view line) noexcept;

// /proc/<pid>/stat read and parsed; nothing when the process is gone or the line can't be read.
// Reads into a buffer on the stack: it allocates nothing.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid) noexcept;

// Calls visit(pid, stat) for every process /proc lists whose stat line can be read. Allocates
// nothing itself, so the guard can walk the list too.
template <typename Visit>
void for_each_process(Visit&& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    long pid = 0;
    const char* name = entry->d_name;
    for (; *name >= '0' && *name <= '9' && pid < 1'000'000'000; ++name) pid = pid * 10 + (*name - '0');
    if (*name != '\0' || pid <= 0) continue;
    if (const auto stat = read_proc_stat(static_cast<pid_t>(pid))) visit(static_cast<pid_t>(pid), *stat);
  }
  ::closedir(proc);
}

// The exit code a wait status stands for: the program's own, or 128 + the signal that ended it
// (as shells report it, so a death by a signal is never mistaken for success). -1 for a status that
// is neither (a stopped or continued child, which only a wait that asks for them reports): no
// program can exit with -1, so it can't be read as the program's own answer.
[[nodiscard]] std::int32_t exit_code_of(int wait_status) noexcept;

}  // namespace zephalt::core::platform
