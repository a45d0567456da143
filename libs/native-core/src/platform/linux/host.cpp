/*
 * Answers questions about the process's surroundings: its environment, the user's folders and the
 * machine. It also takes a lock on a file and tunes the C library's heap. Folder paths from the
 * environment count only when absolute; otherwise the next source is tried, down to the password
 * database or /tmp.
 */
#include "zephalt/base/platform/host.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace zephalt::core::platform {

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a terminated string, which a string_view doesn't promise. A variable set to
  // nothing gives an empty string, not nullopt.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> env_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // An entry without an equals sign is taken whole, as substr accepts npos as its length.
    names.emplace_back(text.substr(0, eq));
  }
  return names;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the default size. The strings in entry
  // point into this buffer, so it must outlive their use.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

SysResult<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::unexpected(IoError(ENOENT, "find the home folder"));
  return *home / ".local" / "share";
}

namespace {

// True when the path is a folder (not a link) owned by this user; its mode is made 0700.
bool own_private_folder(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at a link itself where stat would follow it, so a link to a folder is refused.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return (info.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

std::filesystem::path temp_base() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

}  // namespace

// User 1000 gets /tmp/zephalt-1000 by default. In a runtime folder owned by the user the name
// needs no number, since other users don't share it.
SysResult<std::filesystem::path> private_fallback_dir() {
  std::filesystem::path base = temp_base();
  std::string name = "zephalt-" + std::to_string(::geteuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
      base = runtime;
      name = "zephalt";
    }
  }
  const std::filesystem::path wanted = base / name;
  const bool made = ::mkdir(wanted.c_str(), 0700) == 0;
  if ((made || errno == EEXIST) && own_private_folder(wanted)) return wanted;
  // The name is taken by a link, a file or another user's folder: a fresh random folder instead.
  std::string pattern = (base / (name + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in pattern and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(IoError(errno, "create a private folder in " + base.string()));
  return std::filesystem::path(pattern);
}

// The lock belongs to the open file, so it lasts as long as the returned File stays open, and the
// kernel drops it if the process dies. The lock file itself stays. A link at the path is refused.
SysResult<InstanceLock> lock_instance_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError(errno, "open lock file " + path.string()));
  File file(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock{LockAttempt::Locked, std::move(file)};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InstanceLock{LockAttempt::HeldElsewhere, File()};
    return std::unexpected(IoError(errno, "lock " + path.string()));
  }
}

void keep_freed_heap_memory() {
  // Blocks below 4 MiB come from the heap rather than from mappings unmapped on free, and the
  // heap's top is given back only once more than 16 MiB of it is free.
  constexpr int kHeapBlockLimit = 4 << 20;
  constexpr int kKeptAtTop = 16 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
}

std::string machine_arch() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
  return name.machine;
}

}  // namespace zephalt::core::platform
