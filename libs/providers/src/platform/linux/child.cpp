// Child processes on Linux: started below a guard (zephalt/base/platform/guard.hpp) into a session of
// their own, pidfds for waiting and signalling, and /proc for the descendants of a tree that has
// to end.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "platform/linux/poll_wait.hpp"
#include "zephalt/base/platform/guard.hpp"
#include "zephalt/base/platform/proc.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/providers/process.hpp"

namespace zephalt::providers {
namespace {

using Clock = std::chrono::steady_clock;

int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
bool pidfd_signal(int pidfd, int sig) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0;
}

using core::platform::ProcStat;

// What /proc says about a process that is still running (not a zombie waiting to be reaped).
std::optional<ProcStat> read_live_stat(pid_t pid) {
  auto stat = core::platform::read_proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return stat;
}

std::unordered_map<pid_t, ProcStat> read_all_processes() {
  std::unordered_map<pid_t, ProcStat> all;
  core::platform::for_each_process([&all](pid_t pid, const ProcStat& stat) {
    if (stat.state != 'Z' && stat.state != 'X') all.emplace(pid, stat);
  });
  return all;
}

// One descendant held through a pidfd taken after its identity was confirmed.
struct Held {
  Fd pidfd;
  ProcStat stat;
};

// Stops the process and holds it, when it is still the one seen; true when it was newly held.
bool hold(pid_t pid, const ProcStat& seen, std::unordered_map<pid_t, Held>& held) {
  if (held.contains(pid)) return false;
  Fd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) return false;
  const auto again = read_live_stat(pid);
  if (!again || again->start != seen.start || again->ppid != seen.ppid) return false;
  pidfd_signal(pidfd.get(), SIGSTOP);  // a stopped process forks no more
  held.emplace(pid, Held{std::move(pidfd), seen});
  return true;
}

// Stops every descendant of the roots not yet held; true when a new one was found.
bool hold_new_descendants(const std::vector<pid_t>& roots, std::unordered_map<pid_t, Held>& held) {
  const auto all = read_all_processes();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, stat] : all) children[stat.ppid].push_back(pid);
  std::vector<pid_t> queue = roots;
  bool found = false;
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    const auto kids = children.find(parent);
    if (kids == children.end()) continue;
    for (pid_t pid : kids->second) {
      queue.push_back(pid);
      if (hold(pid, all.at(pid), held)) found = true;
    }
  }
  return found;
}

// SIGKILL to every held process; one that leads a group of its own takes its group with it (a
// held process keeps its number, so its group's number can't name strangers).
void kill_held(const std::unordered_map<pid_t, Held>& held) {
  const pid_t own_group = ::getpgrp();
  for (const auto& [pid, entry] : held) {
    pidfd_signal(entry.pidfd.get(), SIGKILL);
    if (entry.stat.pgrp == pid && pid != own_group) ::kill(-pid, SIGKILL);
  }
}

// Waits (a few seconds at most) until every held process has exited: a process killed with
// SIGKILL may still be on its way out when the call that killed it returns.
void wait_gone(const std::unordered_map<pid_t, Held>& held) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const auto& [pid, entry] : held) {
    pollfd gone{entry.pidfd.get(), POLLIN, 0};
    while (::poll(&gone, 1, platform::poll_timeout_ms(deadline)) < 0 && errno == EINTR) {
    }
  }
}

std::mutex g_ledger_mutex;
std::filesystem::path g_ledger;

std::filesystem::path ledger_folder() {
  std::lock_guard lock(g_ledger_mutex);
  return g_ledger;
}

// One note: "<guard pid> <guard start> <program pid> <program start>".
struct LedgerNote {
  pid_t guard = 0;
  unsigned long long guard_start = 0;
  pid_t program = 0;
  unsigned long long program_start = 0;
};

std::filesystem::path write_note(const std::filesystem::path& folder, const LedgerNote& note) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto path = folder / (std::to_string(note.guard) + "-" + std::to_string(note.guard_start));
  std::ofstream out(path, std::ios::trunc);
  out << note.guard << ' ' << note.guard_start << ' ' << note.program << ' ' << note.program_start << '\n';
  out.close();
  if (!out) {
    std::filesystem::remove(path, error);
    return {};
  }
  return path;
}

std::optional<LedgerNote> read_note(const std::filesystem::path& path) {
  std::ifstream in(path);
  LedgerNote note;
  if (!(in >> note.guard >> note.guard_start >> note.program >> note.program_start)) return std::nullopt;
  return note;
}

thread_local std::string t_thread_name;

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void stdout_reader(Fd pipe, const std::shared_ptr<LineChannel>& channel) {
  // Each read lands in the splitter's block, and the lines it completes go on together: one lock
  // and at most one wake-up per read.
  LineSplitter splitter;
  while (true) {
    const std::span<char> room = splitter.room();
    const ssize_t got = ::read(pipe.get(), room.data(), room.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      splitter.finish(*channel);
      break;
    }
    if (!splitter.commit(static_cast<std::size_t>(got), *channel)) break;
  }
  splitter.discard();
  pipe.reset();
  channel->send(OutputLine{OutputLine::End{}});
}

void stderr_reader(Fd pipe, const std::shared_ptr<StderrTail>& tail) {
  char buffer[kStderrReadBuffer];
  while (true) {
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    tail->append(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  pipe.reset();
}

core::Result<std::thread> start_named_thread(std::string logical_name, std::move_only_function<void()> body,
                                             std::string_view os_name) {
  // The system keeps 15 bytes of a thread's name; cut on a character boundary.
  std::string short_name(os_name.empty() ? std::string_view(logical_name) : os_name);
  short_name.resize(core::utf8_prefix_length(short_name, 15));
  try {
    return std::thread(
        [logical = std::move(logical_name), short_name = std::move(short_name), body = std::move(body)]() mutable {
          ::pthread_setname_np(::pthread_self(), short_name.c_str());
          t_thread_name = std::move(logical);
          body();
        });
  } catch (const std::system_error& error) {
    return core::fail(
        core::ZepError(core::ErrorKind::Internal, "thread_start_failed", "Zephalt couldn't start a worker thread.")
            .with_cause(core::IoError(error.code().value(), "start a thread")));
  }
}

const std::string& current_thread_name() noexcept { return t_thread_name; }

std::expected<std::shared_ptr<ChildHandle>, ProcessError> ChildHandle::spawn(const ChildCommand& command, Stdio in,
                                                                             Stdio out, Stdio err) {
  // Every descriptor this process makes is close-on-exec, so a child only holds what is handed to it.
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {in, out, err};
  std::vector<Fd> owned;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    if (::pipe2(fds[i], O_CLOEXEC) != 0) return std::unexpected(ProcessError::spawn(errno));
    owned.emplace_back(fds[i][0]);
    owned.emplace_back(fds[i][1]);
  }

  std::vector<std::string> storage;
  storage.reserve(command.args.size() + 1);
  storage.push_back(command.program.string());
  for (const std::string& arg : command.args) storage.push_back(arg);
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  env_storage.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(ProcessError::spawn(errno));
  Fd report_in(report_pipe[0]);
  Fd report_out(report_pipe[1]);
  const std::string working_dir = command.working_dir ? command.working_dir->string() : std::string();
  core::platform::GuardStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.working_dir = command.working_dir ? working_dir.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) start.stdio[i] = i == 0 ? fds[i][0] : fds[i][1];
  }
  start.report = report_out.get();

  const auto started = core::platform::start_guard(start);
  if (!started) return std::unexpected(ProcessError::spawn(started.error()));
  const pid_t guard = *started;
  report_out.reset();

  std::shared_ptr<ChildHandle> child(new ChildHandle());
  child->guard_ = static_cast<std::uint32_t>(guard);
  child->pidfd_ = Fd(open_pidfd(guard));
  core::platform::GuardReport report;
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(report_in.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int error = got == sizeof report ? report.error : EIO;
  if (error == 0 && !child->pidfd_.valid()) error = errno;
  if (error != 0) {
    // The guard has ended the program, if one started, and is exiting.
    ::kill(guard, SIGKILL);
    int status = 0;
    while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
    child->exit_code_ = core::platform::exit_code_of(status);
    return std::unexpected(ProcessError::spawn(error));
  }
  child->pid_ = static_cast<std::uint32_t>(report.program);
  if (auto folder = ledger_folder(); !folder.empty()) {
    LedgerNote note{.guard = guard, .program = report.program};
    if (const auto stat = read_live_stat(guard)) note.guard_start = stat->start;
    // Only while the program is still the guard's child is its number surely the program's.
    if (const auto stat = read_live_stat(report.program); stat && stat->ppid == guard) {
      note.program_start = stat->start;
    } else {
      note.program = 0;
    }
    child->ledger_entry_ = write_note(folder, note);
  }
  // Our ends of the pipes; the child's ends close with `owned`.
  for (Fd& fd : owned) {
    const int raw = fd.get();
    if (raw == fds[0][1]) {
      ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);  // writes wait with poll() and a deadline
      child->stdin_ = std::move(fd);
    } else if (raw == fds[1][0]) {
      child->stdout_ = std::move(fd);
    } else if (raw == fds[2][0]) {
      child->stderr_ = std::move(fd);
    }
  }
  return child;
}

ChildHandle::~ChildHandle() {
  close_child_stdin();
  kill_tree_if_running();
}

Fd ChildHandle::take_stdout() {
  std::lock_guard lock(pipes_mutex_);
  return std::move(stdout_);
}

Fd ChildHandle::take_stderr() {
  std::lock_guard lock(pipes_mutex_);
  return std::move(stderr_);
}

ExitStatus ChildHandle::look_locked(bool block) {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(static_cast<pid_t>(guard_), &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(ProcessError::wait(errno));
  if (got == 0) return std::optional<std::int32_t>{};
  exit_code_ = core::platform::exit_code_of(status);
  if (!ledger_entry_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(ledger_entry_, ignored);
  }
  return exit_code_;
}

ExitStatus ChildHandle::try_exit_status() {
  std::lock_guard lock(child_mutex_);
  return look_locked(false);
}

bool ChildHandle::has_exited() {
  std::lock_guard lock(child_mutex_);
  if (exit_code_) return true;
  pollfd watch{pidfd_.get(), POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

ExitStatus ChildHandle::wait_with_deadline(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    ExitStatus status = try_exit_status();
    if (!status || status->has_value()) return status;
    const int timeout = platform::poll_timeout_ms(deadline);
    if (timeout == 0) return status;
    pollfd watch{pidfd_.get(), POLLIN, 0};
    if (::poll(&watch, 1, timeout) < 0 && errno != EINTR) return std::unexpected(ProcessError::wait(errno));
  }
}

void ChildHandle::kill_tree_if_running() {
  std::lock_guard lock(child_mutex_);
  const ExitStatus status = look_locked(false);
  if (status && status->has_value()) return;
  kill_tree_locked();
}

void ChildHandle::kill_process_tree() {
  std::lock_guard lock(child_mutex_);
  kill_tree_locked();
}

void ChildHandle::kill_tree_locked() {
  if (exit_code_) return;  // reaped: its number may already belong to someone else
  // The guard is the root: the program and every orphan of its tree hang below it.
  const auto child = static_cast<pid_t>(guard_);
  // Freeze first: the child, its group, then every descendant found through the parent links,
  // pass after pass until one finds nothing new. Descendants are collected before anything dies,
  // since an orphan loses its link to the tree.
  // The pidfd answers for the process itself: once it is gone (reaped elsewhere), its number and
  // group may name strangers, so nothing is sent by number.
  if (!pidfd_signal(pidfd_.get(), SIGSTOP)) {
    (void)look_locked(true);
    return;
  }
  ::kill(-child, SIGSTOP);
  // A descendant that may not be stopped (another user's program) could fork on; the passes are
  // bounded so the kill always ends.
  std::unordered_map<pid_t, Held> held;
  for (int pass = 0; pass < 64 && hold_new_descendants({child}, held); ++pass) {
  }
  ::kill(-child, SIGKILL);
  kill_held(held);
  pidfd_signal(pidfd_.get(), SIGKILL);
  (void)look_locked(true);
  wait_gone(held);
}

std::expected<void, ProcessError> ChildHandle::write_stdin(std::string_view bytes,
                                                           std::chrono::milliseconds deadline_in) {
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_.valid()) return std::unexpected(ProcessError::input_closed());
  const auto deadline = Clock::now() + deadline_in;
  // A write to a pipe nobody reads raises SIGPIPE; keep it pending on this thread only and take
  // it back, so the answer is EPIPE whatever the process does with the signal.
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigset_t pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  std::expected<void, ProcessError> result;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) {
      const int timeout = platform::poll_timeout_ms(deadline);
      if (timeout == 0) {
        result = std::unexpected(ProcessError::write(ETIMEDOUT));
        break;
      }
      pollfd watch{stdin_.get(), POLLOUT, 0};
      if (::poll(&watch, 1, timeout) < 0 && errno != EINTR) {
        result = std::unexpected(ProcessError::write(errno));
        break;
      }
      continue;
    }
    result = std::unexpected(ProcessError::write(wrote < 0 ? errno : EIO));
    break;
  }
  if (!result && result.error().errnum() == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

void ChildHandle::close_child_stdin() {
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
}

void note_children_in(std::filesystem::path folder) {
  std::lock_guard lock(g_ledger_mutex);
  g_ledger = std::move(folder);
}

std::size_t end_left_over_children(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::path> notes;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    notes.push_back(it->path());
  }
  if (notes.empty()) return 0;

  // Only a process that still has the noted start time is the noted one. A program's session
  // number stays taken while any member lives, so its members are ours unless another process now
  // holds that number.
  const auto all = read_all_processes();
  std::unordered_map<pid_t, Held> held;
  std::vector<pid_t> roots;
  const auto hold_root = [&](pid_t pid, const ProcStat& stat) {
    if (hold(pid, stat, held)) roots.push_back(pid);
  };
  for (const auto& path : notes) {
    const auto note = read_note(path);
    if (!note) continue;
    for (const auto& [pid, start] :
         {std::pair{note->guard, note->guard_start}, std::pair{note->program, note->program_start}}) {
      const auto found = all.find(pid);
      if (pid > 0 && found != all.end() && found->second.start == start) hold_root(pid, found->second);
    }
    if (note->program <= 0) continue;
    const auto holder = all.find(note->program);
    if (holder != all.end() && holder->second.start != note->program_start) continue;
    for (const auto& [pid, stat] : all) {
      if (stat.session == note->program && stat.start >= note->program_start) hold_root(pid, stat);
    }
  }
  for (int pass = 0; pass < 64 && hold_new_descendants(roots, held); ++pass) {
  }
  kill_held(held);
  // Gone before the caller goes on, so whoever starts next finds none of them.
  wait_gone(held);
  for (const auto& path : notes) std::filesystem::remove(path, error);
  return held.size();
}

}  // namespace zephalt::providers
