// Pseudo terminals and shell processes on Linux.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pty_platform.hpp"
#include "zephalt/base/platform/guard.hpp"

namespace zephalt::pty::platform {
namespace {

// After the console is closed the reader keeps reading what the shell left: until the terminal
// reports its end, no output came for this long, or the whole drain took this long. The time limit
// is for a background job that keeps the terminal and keeps writing; what the terminal already holds
// when the shell ends (far less than kDrainAlwaysBytes) is read however long the reader takes to hand
// each read on, so a slow receiver never loses the shell's last lines.
constexpr int kDrainIdleMs = 100;
constexpr std::int64_t kDrainLimitMs = 1000;
constexpr std::size_t kDrainAlwaysBytes = 256 * 1024;

std::string errno_text(int err) {
  char buffer[256];
  return std::string(strerror_r(err, buffer, sizeof buffer));
}

std::int64_t monotonic_ms() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

Console::Read ended() { return {Console::Read::Kind::End, 0, {}}; }

// A process handle that keeps naming one process even after its number is given back.
int pidfd_open(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

void wait_quietly(int pid) noexcept {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void close_fd(int fd) noexcept { close_quietly(fd); }

Console::~Console() {
  close_quietly(master_);
  close_quietly(wake_);
}

std::expected<void, std::string> Console::resize(std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) return std::unexpected(errno_text(errno));
  return {};
}

void Console::close() noexcept {
  closed_.store(true, std::memory_order_release);
  // The eventfd stays readable from now on: a reader or writer waiting in poll wakes up.
  std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Console::Read Console::read(char* buffer, std::size_t capacity) {
  for (;;) {
    if (!draining_ && closed_.load(std::memory_order_acquire)) {
      draining_ = true;
      drain_deadline_ms_ = monotonic_ms() + kDrainLimitMs;
    }
    const bool overdue = draining_ && monotonic_ms() >= drain_deadline_ms_;
    if (overdue && drained_ >= kDrainAlwaysBytes) return ended();
    // Read first: while output flows, one system call per chunk.
    const ssize_t got = ::read(master_, buffer, capacity);
    if (got > 0) {
      if (draining_) drained_ += static_cast<std::size_t>(got);
      return {Read::Kind::Data, static_cast<std::size_t>(got), {}};
    }
    if (got == 0) return ended();
    if (errno == EINTR) continue;
    // EIO: no process holds the terminal any more, so nothing more can come.
    if (errno == EIO) return ended();
    if (errno != EAGAIN) return {Read::Kind::Failed, 0, errno_text(errno)};
    if (overdue) return ended();

    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int timeout = -1;
    if (draining_) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(drain_deadline_ms_ - monotonic_ms(), 0, kDrainIdleMs));
    }
    const int ready = ::poll(fds, draining_ ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) return {Read::Kind::Failed, 0, errno_text(errno)};
    if (ready == 0 && draining_) return ended();  // quiet for a while: a leftover job holds the terminal
  }
}

std::expected<void, std::string> Console::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(std::string("the terminal was closed"));
    const ssize_t put = ::write(master_, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      // The shell is not reading: wait for room, or for the console to close.
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
      continue;
    }
    return std::unexpected(errno_text(put < 0 ? errno : EIO));
  }
  return {};
}

std::expected<OpenedConsole, std::string> open_console(std::uint16_t cols, std::uint16_t rows) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected("could not open a pseudo terminal: " + errno_text(errno));
  auto fail = [&](std::string what) -> std::expected<OpenedConsole, std::string> {
    const int err = errno;
    close_quietly(master);
    return std::unexpected(what + ": " + errno_text(err));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("could not unlock the pseudo terminal");
  int child = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (child < 0) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return fail("could not name the pseudo terminal");
    child = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (child < 0) return fail("could not open the pseudo terminal's shell side");
  }
  termios modes{};
  if (::tcgetattr(child, &modes) == 0) {
    modes.c_iflag |= IUTF8;
    ::tcsetattr(child, TCSANOW, &modes);
  }
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) {
    close_quietly(child);
    return fail("could not size the pseudo terminal");
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    close_quietly(child);
    return fail("could not configure the pseudo terminal");
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close_quietly(child);
    return fail("could not create a wake-up event");
  }
  return OpenedConsole{std::make_shared<Console>(master, wake), child};
}

// ---------------------------------------------------------------------------------------------
// Processes

// Every shell runs below a guard of its own (zephalt/base/platform/guard.hpp) that ends the
// shell's whole session when the shell exits, when this process asks (stop) and when this process
// dies, however it dies: the shell is the guard's child, this process waits for the guard.

Process::~Process() { close_quietly(pidfd_); }

Process::Ended Process::wait_for_end() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return {};
  }
  // The guard passes the shell's exit code on, a death by a signal as 128 + the signal.
  if (info.si_code == CLD_EXITED) return {true, static_cast<std::uint32_t>(info.si_status), false};
  return {true, 128U + static_cast<std::uint32_t>(info.si_status), true};
}

void Process::reap() noexcept {
  if (reaped_) return;
  reaped_ = true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

bool Process::kill_session() noexcept {
  if (reaped_) return false;
  // The guard is not reaped yet, so its pidfd still names it; it kills every member of the session
  // and then exits.
  return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0U) == 0;
}

std::expected<std::shared_ptr<Process>, std::string> spawn_process(const Command& command, int child_side) {
  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (std::size_t i = 1; i < command.argv.size(); ++i) argv.push_back(const_cast<char*>(command.argv[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("could not create a pipe: " + errno_text(errno));
  core::platform::GuardStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.working_dir = command.cwd.c_str();
  start.shell = true;
  start.stdio[0] = start.stdio[1] = start.stdio[2] = child_side;
  start.report = report[1];
  const auto started = core::platform::start_guard(start);
  ::close(report[1]);
  if (!started) {
    ::close(report[0]);
    return std::unexpected("could not start the shell process: " + errno_text(started.error()));
  }
  const pid_t guard = *started;
  const int pidfd = pidfd_open(guard);
  const int pidfd_error = errno;

  core::platform::GuardReport child{};
  std::size_t got = 0;
  while (got < sizeof child) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child) + got, sizeof child - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  const int error = got == sizeof child ? child.error : EIO;
  if (error != 0 || pidfd < 0) {
    // Not reaped yet, so the number still names our guard; it ends the session it started, if any.
    ::kill(guard, SIGTERM);
    wait_quietly(guard);
    close_quietly(pidfd);
  }
  if (error != 0) {
    switch (child.step) {
      case core::platform::GuardStep::Folder:
        return std::unexpected("could not enter the working folder " + command.cwd + ": " + errno_text(error));
      case core::platform::GuardStep::Program:
        return std::unexpected("could not run " + command.program + ": " + errno_text(error));
      case core::platform::GuardStep::Terminal:
        break;
    }
    return std::unexpected("could not attach the shell to its terminal: " + errno_text(error));
  }
  if (pidfd < 0) return std::unexpected("could not watch the shell process: " + errno_text(pidfd_error));
  return std::make_shared<Process>(guard, pidfd);
}

}  // namespace zephalt::pty::platform
