// The guard's body. Everything after the fork is a plain system call on stack memory: the host
// had other threads whose locks (the allocator's among them) may be held for ever in this copy.

#include "platform/linux/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zephalt::providers::platform {
namespace {

constexpr int kExecFailed = 127;
constexpr int kMaxSignal = 64;
constexpr int kLifelineFd = 3;
constexpr int kReportFd = 4;

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  return ::syscall(number, a, b, c, d, e);
}
template <typename T>
long ptr(T* value) noexcept {
  return reinterpret_cast<long>(value);
}

[[noreturn]] void leave(int code) noexcept {
  while (true) sys(SYS_exit_group, code);
}

void close_fd(int fd) noexcept { sys(SYS_close, fd); }

void close_from(int first) noexcept {
  if (sys(SYS_close_range, first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 65'536; ++fd) close_fd(fd);
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long wrote = sys(SYS_write, fd, ptr(bytes), static_cast<long>(size));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The kernel's own form of sigaction; only SIG_DFL and SIG_IGN are set, so no restorer is needed.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void set_disposition(int sig, void (*handler)(int)) noexcept {
  KernelSigaction action{handler, 0, nullptr, 0};
  sys(SYS_rt_sigaction, sig, ptr(&action), 0, sizeof(unsigned long));
}

constexpr unsigned long signal_bit(int sig) noexcept { return 1UL << (sig - 1); }

void set_mask(unsigned long mask) noexcept { sys(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&mask), 0, sizeof mask); }

std::int32_t exit_code_of(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// "/proc/<pid>/stat" into `out`.
void stat_path(pid_t pid, char (&out)[32]) noexcept {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && count < 15);
  const char prefix[] = "/proc/";
  int at = 0;
  for (const char* p = prefix; *p != '\0'; ++p) out[at++] = *p;
  while (count > 0) out[at++] = digits[--count];
  for (const char* p = "/stat"; *p != '\0'; ++p) out[at++] = *p;
  out[at] = '\0';
}

long parse_number(const char*& at, const char* end) noexcept {
  while (at < end && *at == ' ') ++at;
  bool negative = false;
  if (at < end && *at == '-') {
    negative = true;
    ++at;
  }
  long value = 0;
  while (at < end && *at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
  return negative ? -value : value;
}

// The parent and process group of a process; false when it can't be read.
bool read_links(pid_t pid, pid_t* parent, pid_t* group) noexcept {
  char path[32];
  stat_path(pid, path);
  const int fd = static_cast<int>(sys(SYS_openat, AT_FDCWD, ptr(path), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  char text[1024];
  long got = 0;
  do {
    got = sys(SYS_read, fd, ptr(text), sizeof text);
  } while (got < 0 && errno == EINTR);
  close_fd(fd);
  if (got <= 0) return false;
  // The name may hold anything, ")" included: the fields start after the last ")".
  const char* end = text + got;
  const char* at = end;
  while (at > text && at[-1] != ')') --at;
  if (at == text) return false;
  while (at < end && *at == ' ') ++at;
  if (at >= end) return false;
  ++at;  // the state
  *parent = static_cast<pid_t>(parse_number(at, end));
  *group = static_cast<pid_t>(parse_number(at, end));
  return true;
}

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// SIGKILL to every child of the guard, and to the group each one leads. A child that has not been
// reaped keeps its number and its group's, so no signal here can reach a stranger.
void kill_children(pid_t self) noexcept {
  const int dir = static_cast<int>(sys(SYS_openat, AT_FDCWD, ptr("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(8) char buffer[8192];
  while (true) {
    const long got = sys(SYS_getdents64, dir, ptr(buffer), sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      offset += entry->reclen;
      long pid = 0;
      const char* name = entry->name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0) continue;
      pid_t parent = 0;
      pid_t group = 0;
      if (!read_links(static_cast<pid_t>(pid), &parent, &group) || parent != self) continue;
      if (group == pid) sys(SYS_kill, -pid, SIGKILL);
      sys(SYS_kill, pid, SIGKILL);
    }
  }
  close_fd(dir);
}

void drain(int signals) noexcept {
  if (signals < 0) return;
  signalfd_siginfo info;
  while (sys(SYS_read, signals, ptr(&info), sizeof info) > 0) {
  }
}

bool wait_readable(pollfd* fds, int count, int timeout_ms) noexcept {
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
  return sys(SYS_ppoll, ptr(fds), count, timeout_ms < 0 ? 0 : ptr(&limit), 0, 0) > 0;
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
    const long pid = sys(SYS_wait4, -1, ptr(&status), WNOHANG, 0);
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
    sys(SYS_kill, -program.pid, SIGKILL);
    sys(SYS_kill, program.pid, SIGKILL);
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

[[noreturn]] void start_program(const GuardPlan& plan, int exec_fd, pid_t guard) noexcept {
  sys(SYS_setsid);
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (sys(SYS_getppid) != guard) leave(kExecFailed);  // the guard is already gone
  // The exec failure report becomes descriptor 3 and closes with a successful exec.
  sys(SYS_dup3, exec_fd, 3, O_CLOEXEC);
  close_from(4);
  set_disposition(SIGPIPE, SIG_DFL);
  set_mask(0);
  if (plan.working_dir == nullptr || sys(SYS_chdir, ptr(plan.working_dir)) == 0) {
    sys(SYS_execve, ptr(plan.program), ptr(plan.argv), ptr(plan.envp));
  }
  const int error = errno;
  write_all(3, &error, sizeof error);
  leave(kExecFailed);
}

}  // namespace

int lifeline_read_end() noexcept {
  static int ends[2] = {-1, -1};
  static int error = 0;
  static std::once_flag made;
  std::call_once(made, [] {
    if (::pipe2(ends, O_CLOEXEC) != 0) error = errno;
  });
  if (ends[0] < 0) errno = error;
  return ends[0];
}

void run_guard(const GuardPlan& plan) noexcept {
  const auto self = static_cast<pid_t>(sys(SYS_getpid));
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) set_disposition(sig, SIG_DFL);
  }
  // A host that has gone must not end the guard through its report pipe.
  set_disposition(SIGPIPE, SIG_IGN);
  set_mask(signal_bit(SIGCHLD));
  sys(SYS_setsid);
  sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);

  // 0-2 the program's streams, 3 the lifeline, 4 the report; nothing else of the host stays open,
  // the lifeline's write end included.
  int wanted[5] = {plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.lifeline, plan.report};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] < 0) {
      wanted[i] = static_cast<int>(sys(SYS_openat, AT_FDCWD, ptr("/dev/null"), i == 0 ? O_RDONLY : O_WRONLY));
    }
  }
  int base = 5;
  for (int fd : wanted) base = fd >= base ? fd + 1 : base;
  int moved[5];
  for (int i = 0; i < 5; ++i) moved[i] = static_cast<int>(sys(SYS_fcntl, wanted[i], F_DUPFD, base));
  for (int i = 0; i < 5; ++i) sys(SYS_dup3, moved[i], i, 0);
  close_from(5);

  GuardReport report;
  int exec_pipe[2] = {-1, -1};
  Program program;
  if (sys(SYS_pipe2, ptr(exec_pipe), O_CLOEXEC) != 0) {
    report.error = errno;
  } else {
    const long pid = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) start_program(plan, exec_pipe[1], self);
    close_fd(exec_pipe[1]);
    if (pid < 0) {
      report.error = errno;
    } else {
      program.pid = static_cast<pid_t>(pid);
      report.program = program.pid;
      int error = 0;
      long got = 0;
      do {
        got = sys(SYS_read, exec_pipe[0], ptr(&error), sizeof error);
      } while (got < 0 && errno == EINTR);
      if (got == sizeof error) report.error = error;
    }
    close_fd(exec_pipe[0]);
  }
  write_all(kReportFd, &report, sizeof report);
  close_fd(kReportFd);
  // The program holds its streams; the guard keeps none of them open.
  for (int fd = 0; fd < 3; ++fd) close_fd(fd);
  if (report.error != 0) {
    if (program.pid > 0) end_tree(self, program, -1);
    leave(kExecFailed);
  }

  const unsigned long child_signal = signal_bit(SIGCHLD);
  const int signals =
      static_cast<int>(sys(SYS_signalfd4, -1, ptr(&child_signal), sizeof child_signal, SFD_CLOEXEC | SFD_NONBLOCK));
  while (true) {
    pollfd watch[2] = {{kLifelineFd, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor the guard looks at its children every 50 ms.
    wait_readable(watch, signals < 0 ? 1 : 2, signals < 0 ? 50 : -1);
    drain(signals);
    reap(program);
    if (program.reaped) {
      end_tree(self, program, signals);
      leave(exit_code_of(program.status));
    }
    if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      const long got = sys(SYS_read, kLifelineFd, ptr(&byte), 1);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // The host has gone.
        end_tree(self, program, signals);
        leave(program.reaped ? exit_code_of(program.status) : 128 + SIGKILL);
      }
    }
  }
}

}  // namespace zephalt::providers::platform
