#pragma once
// The bare-terminal baseline of the output benchmarks: a command's output read straight from a
// pseudo terminal of our own (forkpty), nothing else in the way.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace zephalt::bench {

inline std::string command_for(std::size_t megabytes) {
  return "head -c " + std::to_string(megabytes) + "M /dev/zero | base64";
}

// What the terminal delivers for base64 of `bytes` zero bytes: 76-character lines, "\r\n" line ends.
inline std::size_t expected_output(std::size_t bytes) {
  const std::size_t chars = 4 * ((bytes + 2) / 3);
  const std::size_t lines = (chars + 75) / 76;
  return chars + 2 * lines;
}

// Seconds from the start of `command_for(megabytes)` on a bare pseudo terminal to the end of its output.
inline double bare_run(std::size_t megabytes, std::size_t expected) {
  const std::string command = command_for(megabytes);
  const auto start = std::chrono::steady_clock::now();
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(16384);
  std::size_t received = 0;
  for (;;) {
    const ssize_t got = ::read(master, buffer.data(), buffer.size());
    if (got > 0) {
      received += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO: the command is done
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  if (received != expected) std::fprintf(stderr, "bare: %zu of %zu bytes\n", received, expected);
  return seconds;
}

}  // namespace zephalt::bench
