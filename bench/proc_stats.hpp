#pragma once
// What the window benchmarks read of other processes from /proc: a status field (peak or resident
// memory, parent), the processes below one of ours by name, and the processor time one has used.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zephalt::bench {

// A field of /proc/<pid>/status ("VmHWM", "VmRSS", "PPid"): its first number, or nothing.
inline std::optional<long> status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::istringstream value(line.substr(field.size() + 1));
      long number = 0;
      if (value >> number) return number;
    }
  }
  return std::nullopt;
}

inline bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 16; ++depth) {
    if (pid == ancestor) return true;
    pid = static_cast<pid_t>(status_field(pid, "PPid").value_or(0));
  }
  return false;
}

// The processes below `ancestor` whose name starts with `name`, in the order /proc lists them.
inline std::vector<pid_t> find_below(pid_t ancestor, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(id));
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm.starts_with(name) && descends_from(pid, ancestor)) found.push_back(pid);
  }
  return found;
}

// The user and system time `pid` has used, in seconds, or with `thread` that one of its threads has
// used (the process's own id names its main thread); nothing once it is gone.
inline std::optional<double> cpu_seconds(pid_t pid, pid_t thread = 0) {
  std::ifstream in("/proc/" + std::to_string(pid) + (thread == 0 ? std::string() : "/task/" + std::to_string(thread)) +
                   "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name, in parentheses, may hold blanks: the fields are counted after its closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zephalt::bench
