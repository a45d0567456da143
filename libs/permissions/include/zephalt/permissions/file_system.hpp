#pragma once
// The only view of the file system that path checks and command analysis have: whether a name
// exists, its canonical form and whether it is a folder. The native implementation asks the
// operating system; tests use testing/fake_file_system.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "zephalt/base/error.hpp"

namespace zephalt::permissions {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when an entry of this name exists. A link counts as existing even when its target is
  // missing, so a dangling link is seen (and then fails to canonicalise).
  [[nodiscard]] virtual bool exists(const std::string& path) const = 0;
  // The absolute path with every link, "." and ".." resolved; every component must exist.
  [[nodiscard]] virtual core::Result<std::string> canonical(const std::string& path) const = 0;
  // True when the path (links followed) is a folder.
  [[nodiscard]] virtual bool is_directory(const std::string& path) const = 0;
  // None when no entry of this name exists (as `exists`); otherwise whether the entry itself is a
  // link. Answering true for an entry that is not one only costs a needless resolution.
  [[nodiscard]] virtual std::optional<bool> link_status(const std::string& path) const {
    return exists(path) ? std::optional<bool>(true) : std::nullopt;
  }
};

// The machine's own file system.
[[nodiscard]] const FileSystem& native_file_system() noexcept;

// Which operating system's path rules apply. On Linux a leading "/" is absolute, drive-letter
// forms lie outside the workspace, "\" is an ordinary character for the real resolution, and the
// Windows name rules (streams, reserved device names, trailing dots or spaces, 8.3 names) are off.
enum class PathPlatform : std::uint8_t { Windows, Linux };

[[nodiscard]] constexpr PathPlatform native_path_platform() noexcept {
#ifdef _WIN32
  return PathPlatform::Windows;
#else
  return PathPlatform::Linux;
#endif
}

// What a path check consults besides the text: the file system and the platform's rules.
struct PathContext {
  const FileSystem* fs = &native_file_system();
  PathPlatform platform = native_path_platform();
};

}  // namespace zephalt::permissions
