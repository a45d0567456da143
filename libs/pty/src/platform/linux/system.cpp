// Environment, account, file and thread facilities on Linux.

#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/pty_platform.hpp"

// Answers questions about the process, its account and its files through POSIX calls, copying each
// text result into a string of its own so that callers hold no pointer into libc storage. A lookup
// that fails comes back as an empty optional, false or Missing, without the reason.
extern char** environ;

namespace zephalt::pty::platform {

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void set_thread_name(std::thread& thread, std::string_view name) noexcept {
  // Linux allows 15 bytes and a terminator. The zeroed array keeps the copy terminated:
  // "zephalt-pty-writer" (18 bytes) becomes "zephalt-pty-wri".
  char limited[16] = {};
  name.copy(limited, sizeof limited - 1);
  ::pthread_setname_np(thread.native_handle(), limited);
}

std::optional<std::string> environment_value(std::string_view name) {
  const std::string key(name);
  const char* value = ::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an account entry gives a return of 0 with `found` null, so both are tested. The
  // strings of `entry` lie in `buffer`, which must live until the shell is copied.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr || found->pw_shell[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_shell);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // Folders usually carry execute permission too, so access alone would accept them.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

FileKind file_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileKind::Missing;
  return S_ISDIR(info.st_mode) ? FileKind::Folder : FileKind::File;
}

}  // namespace zephalt::pty::platform
