// The guard program (platform/linux/guard.hpp): started by the host with the program's streams on
// 0-2, the lifeline on 3 and the report pipe on 4; starts the program and ends its tree.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/guard.hpp"
#include "platform/linux/proc.hpp"

namespace {

using namespace zephalt::providers::platform;

constexpr int kExecFailed = 127;

void close_from(int first) noexcept {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 65'536; ++fd) ::close(fd);
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

void set_mask(int how, int sig) noexcept {
  sigset_t set;
  sigemptyset(&set);
  if (sig > 0) sigaddset(&set, sig);
  ::sigprocmask(how, &set, nullptr);
}

// SIGKILL to every child of the guard, and to the group each one leads. A child that has not been
// reaped keeps its number and its group's, so no signal here can reach a stranger.
void kill_children(pid_t self) noexcept {
  for_each_process([self](pid_t pid, const ProcStat& stat) noexcept {
    if (stat.ppid != self) return;
    if (stat.pgrp == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  });
}

void drain(int signals) noexcept {
  if (signals < 0) return;
  signalfd_siginfo info;
  while (::read(signals, &info, sizeof info) > 0) {
  }
}

void wait_readable(pollfd* fds, int count, int timeout_ms) noexcept {
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
  ::ppoll(fds, static_cast<nfds_t>(count), timeout_ms < 0 ? nullptr : &limit, nullptr);
}

struct Program {
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;
};

// Reaps every child that has ended; false once the guard has no child left at all.
bool reap(Program& program) noexcept {
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return errno != ECHILD;
    if (pid == 0) return true;
    if (pid == program.pid) {
      program.reaped = true;
      program.status = status;
    }
  }
}

// Ends the program and every process below the guard. A process whose parent dies is re-parented
// to the guard, so killing the guard's children round after round reaches the whole tree; the
// rounds end when the guard has no child left, or after about ten seconds: a process that may
// not be signalled (another user's program) must not keep the guard, and so the session, alive.
void end_tree(pid_t self, Program& program, int signals) noexcept {
  if (!program.reaped) {
    ::kill(-program.pid, SIGKILL);
    ::kill(program.pid, SIGKILL);
  }
  constexpr int kRounds = 500;  // of 20 ms each
  for (int round = 0; round < kRounds; ++round) {
    kill_children(self);
    if (!reap(program)) return;
    pollfd watch{signals, POLLIN, 0};
    wait_readable(&watch, signals < 0 ? 0 : 1, 20);
    drain(signals);
  }
}

// The exit code the guard passes on: the program's, or 128 + the signal that ended it.
[[noreturn]] void leave_with(int wait_status) noexcept { ::_exit(exit_code_of(wait_status) & 0xff); }

// The program's side of the fork: a session of its own, SIGKILL when the guard dies, the signal
// state of a fresh start, then the program.
[[noreturn]] void start_program(char** argv, int exec_fd, pid_t guard) noexcept {
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(kExecFailed);  // the guard is already gone
  // The exec failure report becomes descriptor 3 and closes with a successful exec.
  ::dup3(exec_fd, 3, O_CLOEXEC);
  close_from(4);
  ::signal(SIGPIPE, SIG_DFL);
  set_mask(SIG_SETMASK, 0);
  ::execv(argv[0], argv);
  const int error = errno;
  write_all(3, &error, sizeof error);
  ::_exit(kExecFailed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kGuardToken) != 0) return kExecFailed;
  // Whatever else the host left open is not the guard's to hold.
  close_from(kGuardReportFd + 1);
  ::prctl(PR_SET_NAME, kGuardFileName);
  const pid_t self = ::getpid();
  // A host that has gone must not end the guard through its report pipe.
  ::signal(SIGPIPE, SIG_IGN);
  set_mask(SIG_BLOCK, SIGCHLD);
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  GuardReport report;
  int exec_pipe[2] = {-1, -1};
  Program program;
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report.error = errno;
  } else {
    const pid_t pid = ::fork();
    if (pid == 0) start_program(argv + 2, exec_pipe[1], self);
    ::close(exec_pipe[1]);
    if (pid < 0) {
      report.error = errno;
    } else {
      program.pid = pid;
      report.program = pid;
      int error = 0;
      ssize_t got = 0;
      do {
        got = ::read(exec_pipe[0], &error, sizeof error);
      } while (got < 0 && errno == EINTR);
      if (got == sizeof error) report.error = error;
    }
    ::close(exec_pipe[0]);
  }
  write_all(kGuardReportFd, &report, sizeof report);
  ::close(kGuardReportFd);
  // The program holds its streams; the guard keeps none of them open.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  if (report.error != 0) {
    if (program.pid > 0) end_tree(self, program, -1);
    ::_exit(kExecFailed);
  }

  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  while (true) {
    pollfd watch[2] = {{kGuardLifelineFd, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor the guard looks at its children every 50 ms.
    wait_readable(watch, signals < 0 ? 1 : 2, signals < 0 ? 50 : -1);
    drain(signals);
    reap(program);
    if (program.reaped) {
      end_tree(self, program, signals);
      leave_with(program.status);
    }
    if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      const ssize_t got = ::read(kGuardLifelineFd, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // The host has gone.
        end_tree(self, program, signals);
        if (program.reaped) leave_with(program.status);
        ::_exit(128 + SIGKILL);
      }
    }
  }
}
