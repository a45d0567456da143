// The guard program (zephalt/base/platform/guard.hpp): started by the host with the program's streams on
// 0-2, the lifeline on 3 and the report pipe on 4; starts the program and ends its tree.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zephalt/base/platform/guard.hpp"
#include "zephalt/base/platform/proc.hpp"

namespace {

using namespace zephalt::core::platform;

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

// Every signal back to its default action, the two the C library keeps for itself included (it
// refuses to touch them, and the guard may have been started with them ignored): the kernel's
// call, with SIG_DFL, no flags and an empty mask, which read the same in every layout of its
// argument.
void default_signals() noexcept {
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const unsigned long plain[4] = {0, 0, 0, 0};
    ::syscall(SYS_rt_sigaction, sig, plain, nullptr, sizeof(unsigned long));
  }
}

// Why the program did not start, as its side of the fork reports it.
struct StartFailure {
  GuardStep step = GuardStep::Program;
  int error = 0;
};

[[noreturn]] void fail_start(int report_fd, GuardStep step) noexcept {
  const StartFailure failure{step, errno};
  write_all(report_fd, &failure, sizeof failure);
  ::_exit(kExecFailed);
}

// The program's side of the fork: a session of its own (for a shell, with its terminal as the
// session's controlling terminal, in its folder), SIGKILL when the guard dies, the signal state of
// a fresh start, then the program.
[[noreturn]] void start_program(char** argv, const char* shell_folder, int exec_fd, pid_t guard) noexcept {
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(kExecFailed);  // the guard is already gone
  // The exec failure report becomes descriptor 3 and closes with a successful exec.
  ::dup3(exec_fd, 3, O_CLOEXEC);
  close_from(4);
  if (shell_folder != nullptr) {
    if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) fail_start(3, GuardStep::Terminal);
    if (::chdir(shell_folder) != 0) fail_start(3, GuardStep::Folder);
  }
  default_signals();
  set_mask(SIG_SETMASK, 0);
  ::execv(argv[0], argv);
  fail_start(3, GuardStep::Program);
}

// SIGKILL to every member of the shell's session, through a pidfd taken after the member was seen
// to still belong to it, pass after pass until none is left running that may be signalled (about
// ten seconds at most). The shell is the guard's child and not reaped yet, so the session's number
// can't name another session. A job's process group is no bound here: job control puts each job in
// a group of its own within the session.
void end_session(pid_t session) noexcept {
  constexpr int kRounds = 500;  // of 20 ms each
  for (int round = 0; round < kRounds; ++round) {
    bool left = false;
    for_each_process([session, &left](pid_t pid, const ProcStat& seen) noexcept {
      if (seen.session != session || seen.state == 'Z' || seen.state == 'X') return;
      const int member = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
      if (member < 0) return;
      const auto again = read_proc_stat(pid);
      if (again && again->session == session && again->start == seen.start &&
          ::syscall(SYS_pidfd_send_signal, member, SIGKILL, nullptr, 0U) == 0) {
        left = true;
      }
      ::close(member);
    });
    if (!left) return;
    wait_readable(nullptr, 0, 20);
  }
}

// The guard of a shell: waits for the shell's end, the host's end or the host's SIGTERM; then ends
// the shell's session, reaps the shell and exits with its exit code.
[[noreturn]] void guard_shell(pid_t shell, int signals) noexcept {
  while (true) {
    pollfd watch[2] = {{kGuardLifelineFd, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor the guard looks at the shell every 50 ms.
    wait_readable(watch, signals < 0 ? 1 : 2, signals < 0 ? 50 : -1);
    bool asked = false;
    if (signals >= 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) > 0) asked = asked || info.ssi_signo == SIGTERM;
    } else {
      sigset_t pending;
      asked = ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
    }
    siginfo_t info{};
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell;
    bool host_gone = false;
    if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      const ssize_t got = ::read(kGuardLifelineFd, &byte, 1);
      host_gone = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
    }
    if (ended || asked || host_gone) break;
  }
  end_session(shell);
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  leave_with(status);
}

}  // namespace

int main(int argc, char** argv) {
  const bool shell = argc >= 4 && std::strcmp(argv[1], kGuardShellToken) == 0;
  if (!shell && (argc < 3 || std::strcmp(argv[1], kGuardToken) != 0)) return kExecFailed;
  // The host asks the guard of a shell to end the shell's session with SIGTERM; it waits for it.
  if (shell) set_mask(SIG_BLOCK, SIGTERM);
  // Whatever else the host left open is not the guard's to hold.
  close_from(kGuardReportFd + 1);
  ::prctl(PR_SET_NAME, kGuardFileName);
  const pid_t self = ::getpid();
  // A host that has gone must not end the guard through its report pipe.
  ::signal(SIGPIPE, SIG_IGN);
  set_mask(SIG_BLOCK, SIGCHLD);
  ::setsid();
  // A shell's guard ends its session, not its tree: what leaves the session is not re-parented here.
  if (!shell) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char** program_argv = argv + (shell ? 3 : 2);

  GuardReport report;
  int exec_pipe[2] = {-1, -1};
  Program program;
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report.error = errno;
  } else {
    const pid_t pid = ::fork();
    if (pid == 0) start_program(program_argv, shell ? argv[2] : nullptr, exec_pipe[1], self);
    ::close(exec_pipe[1]);
    if (pid < 0) {
      report.error = errno;
    } else {
      program.pid = pid;
      report.program = pid;
      StartFailure failure;
      ssize_t got = 0;
      do {
        got = ::read(exec_pipe[0], &failure, sizeof failure);
      } while (got < 0 && errno == EINTR);
      if (got == sizeof failure) {
        report.error = failure.error;
        report.step = failure.step;
      }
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
  if (shell) sigaddset(&child_signal, SIGTERM);
  const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (shell) guard_shell(program.pid, signals);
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
