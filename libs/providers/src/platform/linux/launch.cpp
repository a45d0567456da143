// The environment capture and short checks on Linux: both output pipes are read on the calling
// thread with poll(), so a grandchild that keeps a pipe open costs no thread and no descriptor.

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/poll_wait.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/providers/launch.hpp"

extern char** environ;

namespace zephalt::providers {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what both pipes hold; a pipe that ends, fails or (stdout) reaches its limit is closed.
struct CheckPipes {
  Fd out;
  Fd err;
  std::string out_bytes;
  StderrTail& tail;

  [[nodiscard]] bool open() const noexcept { return out.valid() || err.valid(); }

  // Waits for output until the deadline or, when `exit_fd` is given, until it becomes readable.
  // False when poll() itself failed.
  bool pump(Clock::time_point deadline, int exit_fd) {
    pollfd watch[3];
    nfds_t count = 0;
    if (exit_fd >= 0) watch[count++] = {exit_fd, POLLIN, 0};
    const nfds_t out_at = count;
    if (out.valid()) watch[count++] = {out.get(), POLLIN, 0};
    const nfds_t err_at = count;
    if (err.valid()) watch[count++] = {err.get(), POLLIN, 0};
    if (count == 0) return true;
    const int ready = ::poll(watch, count, platform::poll_timeout_ms(deadline));
    if (ready < 0) return errno == EINTR;
    if (out.valid() && watch[out_at].revents != 0) read_out();
    if (err.valid() && watch[err_at].revents != 0) read_err();
    return true;
  }

  void read_out() {
    char buffer[kStderrReadBuffer];
    const std::size_t room = kCheckOutputBytes - out_bytes.size();
    const ssize_t got = ::read(out.get(), buffer, std::min(room, sizeof buffer));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got > 0) out_bytes.append(buffer, static_cast<std::size_t>(got));
    if (got <= 0 || out_bytes.size() >= kCheckOutputBytes) out.reset();
  }

  void read_err() {
    char buffer[kStderrReadBuffer];
    const ssize_t got = ::read(err.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got > 0) tail.append(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (got <= 0) err.reset();
  }
};

}  // namespace

EnvSnapshot EnvSnapshot::capture() {
  EnvSnapshot snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    snapshot.vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  snapshot.windows_rules = false;
  return snapshot;
}

std::expected<RunOutput, ProcessError> run_with_timeout(const LaunchRequest& request, std::chrono::milliseconds limit,
                                                        bool capture_stdout) {
  const auto started = Clock::now();
  auto spawned =
      ChildHandle::spawn(resolve_launch(request), Stdio::Null, capture_stdout ? Stdio::Pipe : Stdio::Null, Stdio::Pipe);
  if (!spawned) return std::unexpected(spawned.error());
  const std::shared_ptr<ChildHandle> child = std::move(*spawned);
  CheckPipes pipes{child->take_stdout(), child->take_stderr(), {}, *child->stderr_tail()};

  const auto limit_at = started + limit;
  std::int32_t exit_code = 0;
  while (true) {
    const ExitStatus status = child->try_exit_status();
    if (!status) return std::unexpected(status.error());
    if (status->has_value()) {
      exit_code = **status;
      break;
    }
    if (Clock::now() >= limit_at) {
      child->kill_process_tree();
      return std::unexpected(ProcessError::timed_out(limit));
    }
    if (!pipes.pump(limit_at, child->exit_fd())) return std::unexpected(ProcessError::wait(errno));
  }

  // What is still in the pipes may arrive for a short while; a grandchild holding a pipe open
  // cannot keep the caller longer than that.
  const auto grace_end = Clock::now() + kCheckOutputGrace;
  while (pipes.open() && Clock::now() < grace_end) {
    if (!pipes.pump(grace_end, -1)) break;
  }
  pipes.out.reset();
  pipes.err.reset();

  RunOutput output;
  output.stdout_text = strip_terminal_controls(pipes.out_bytes);
  output.stderr_text = stderr_text(pipes.tail);
  output.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  output.exit_code = exit_code;
  return output;
}

}  // namespace zephalt::providers
