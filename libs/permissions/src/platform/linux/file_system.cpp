/*
 * Answers the library's path questions from the Linux file system, through one stateless object
 * shared by the whole process.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "zephalt/permissions/file_system.hpp"

namespace zephalt::permissions {

namespace {

class LinuxFileSystem final : public FileSystem {
 public:
  // lstat doesn't follow a final symlink, so a dangling link still exists here.
  bool exists(const std::string& path) const override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  core::Result<std::string> canonical(const std::string& path) const override {
    // Given a null buffer, realpath allocates its result with malloc, so free must release it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
      const int err = errno;
      return core::fail(core::ZepError(core::ErrorKind::Filesystem, "path_unresolved", "The path couldn't be resolved.")
                            .with_cause(core::IoError(err, "resolving " + path)));
    }
    return std::string(resolved.get());
  }

  std::optional<bool> link_status(const std::string& path) const override {
    struct stat st {};
    // Nullopt means the lookup failed; false means an entry that isn't a link.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISLNK(st.st_mode);
  }

  // stat follows links, so a link to a directory counts.
  bool is_directory(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

}  // namespace

const FileSystem& native_file_system() noexcept {
  static const LinuxFileSystem fs;
  return fs;
}

}  // namespace zephalt::permissions
