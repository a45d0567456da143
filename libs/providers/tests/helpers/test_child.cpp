// A small program the process tests start as a child. The first argument picks what it does; it
// reports what it sees or the processes it started on its standard output.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

[[noreturn]] void sleep_forever() {
  while (true) ::pause();
}

std::string status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) {
      const auto start = line.find_first_not_of(" \t", std::strlen(name));
      return line.substr(start);
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "env") {
    // Every variable, NUL-terminated, in the order of the environment block.
    std::string out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      out += *entry;
      out += '\0';
    }
    write_all(1, out);
    return 0;
  }
  if (mode == "report") {
    std::string out;
    out += "pid " + std::to_string(::getpid()) + "\n";
    out += "sid " + std::to_string(::getsid(0)) + "\n";
    out += "pgid " + std::to_string(::getpgrp()) + "\n";
    const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    out += std::string("tty ") + (tty >= 0 ? "yes" : "no") + "\n";
    char cwd[4096] = {};
    out += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
    out += "blocked " + status_field("SigBlk:") + "\n";
    out += "ignored " + status_field("SigIgn:") + "\n";
    out += "fds";
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = dir != nullptr ? ::dirfd(dir) : -1;
    while (dir != nullptr) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      out += std::string(" ") + entry->d_name;
    }
    if (dir != nullptr) ::closedir(dir);
    out += "\n";
    write_all(1, out);
    return 0;
  }
  if (mode == "stdout-bytes" || mode == "stderr-bytes") {
    // argv[2] bytes: a marker at the start, then "x", then a marker at the end.
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    std::string data(count, 'x');
    data.replace(0, 5, "BEGIN");
    data.replace(count - 3, 3, "END");
    write_all(mode == "stdout-bytes" ? 1 : 2, data);
    return 0;
  }
  if (mode == "stderr-text") {
    write_all(2, argv[2]);
    return std::atoi(argv[3]);
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") sleep_forever();
  if (mode == "hold-stdout") {
    // A grandchild keeps standard output open after this process has printed and exited.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) sleep_forever();
    write_all(1, "tool 1.2.3 grandchild " + std::to_string(grandchild) + "\n");
    return 0;
  }
  if (mode == "tree") {
    // One child in this process group, one in a session of its own; their numbers go to stdout,
    // or to the file argv[2] when given. Then wait forever.
    const pid_t same_group = ::fork();
    if (same_group == 0) sleep_forever();
    int ready[2];
    if (::pipe(ready) != 0) return 2;
    const pid_t own_session = ::fork();
    if (own_session == 0) {
      ::setsid();
      ::close(ready[0]);
      ::close(ready[1]);
      sleep_forever();
    }
    ::close(ready[1]);
    const std::string report = std::to_string(same_group) + " " + std::to_string(own_session) + "\n";
    if (argc > 2) {
      const std::string temp = std::string(argv[2]) + ".part";
      std::ofstream(temp) << report;
      std::rename(temp.c_str(), argv[2]);
    } else {
      write_all(1, report);
    }
    sleep_forever();
  }
  if (mode == "ignore-input") {
    write_all(1, "ready\n");
    sleep_forever();
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
