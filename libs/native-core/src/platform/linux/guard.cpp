// The host's side of the guard: the lifeline, finding the guard program and starting it.

#include "zephalt/base/platform/guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace zephalt::core::platform {
namespace {

// Descriptors handed to the guard are moved to this number or above first, so no move onto 0-4
// can overwrite another that is still to be moved.
constexpr int kFirstFree = 5;

// `fd` itself when it is at kFirstFree or above, else a close-on-exec copy there (closed by the
// caller through `made`); -1 when the copy fails.
int above_targets(int fd, std::vector<int>& made) noexcept {
  if (fd >= kFirstFree) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  if (copy >= 0) made.push_back(copy);
  return copy;
}

std::mutex g_guard_mutex;
int g_guard_fd = -1;  // the guard program, opened with O_PATH once found

// The guard program's descriptor; -1 with errno set when there is none.
int guard_program_fd() noexcept {
  const std::lock_guard lock(g_guard_mutex);
  if (g_guard_fd >= 0) return g_guard_fd;
  try {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto found = error ? std::nullopt : guard_program_in(self.parent_path());
    if (!found) {
      errno = ENOENT;
      return -1;
    }
    const int fd = ::open(found->c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    g_guard_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return g_guard_fd;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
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

std::optional<std::filesystem::path> guard_program_in(const std::filesystem::path& folder) {
  for (const auto& candidate : {folder / kGuardFileName, folder / "../libexec/zephalt" / kGuardFileName}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.lexically_normal();
    }
  }
  return std::nullopt;
}

std::expected<pid_t, int> start_guard(const GuardStart& start) noexcept {
  const int lifeline = lifeline_read_end();
  if (lifeline < 0) return std::unexpected(errno);
  const int guard = guard_program_fd();
  if (guard < 0) return std::unexpected(errno);

  std::vector<int> made;
  int error = 0;
  pid_t pid = -1;
  try {
    made.reserve(5);
    const int sources[5] = {start.stdio[0], start.stdio[1], start.stdio[2], lifeline, start.report};
    int moved[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < 5 && error == 0; ++i) {
      if (sources[i] >= 0 && (moved[i] = above_targets(sources[i], made)) < 0) error = errno;
    }
    // The guard's arguments: its name, the token (then a shell's folder), then the program's.
    std::vector<char*> argv{const_cast<char*>(kGuardFileName),
                            const_cast<char*>(start.shell ? kGuardShellToken : kGuardToken)};
    if (start.shell) argv.push_back(const_cast<char*>(start.working_dir != nullptr ? start.working_dir : "."));
    for (char* const* arg = start.argv; *arg != nullptr; ++arg) argv.push_back(*arg);
    argv.push_back(nullptr);
    const std::string path = "/proc/self/fd/" + std::to_string(guard);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (error == 0) error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
      if ((error = posix_spawnattr_init(&attributes)) != 0) posix_spawn_file_actions_destroy(&actions);
    }
    if (error == 0) {
      // The guard starts with every signal at its default and none blocked, whatever the host set.
      sigset_t none;
      sigset_t all;
      sigemptyset(&none);
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attributes, &none);
      posix_spawnattr_setsigdefault(&attributes, &all);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      for (int i = 0; i < 5 && error == 0; ++i) {
        if (moved[i] >= 0) {
          error = posix_spawn_file_actions_adddup2(&actions, moved[i], i);
        } else {
          error = posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
      }
      if (error == 0 && start.working_dir != nullptr && !start.shell) {
        error = posix_spawn_file_actions_addchdir_np(&actions, start.working_dir);
      }
      // The host's descriptors are all close-on-exec; whatever another library left open the guard
      // closes first thing.
      if (error == 0) error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), start.envp);
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
    }
  } catch (const std::exception&) {
    error = ENOMEM;
  }
  for (const int fd : made) ::close(fd);
  if (error != 0) return std::unexpected(error);
  return pid;
}

}  // namespace zephalt::core::platform
