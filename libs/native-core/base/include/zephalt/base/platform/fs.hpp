#pragma once
// File-system operations behind one seam: the only way the libraries touch folders and files.
// Every folder this creates is owner-only (0700), every file it creates owner-only (0600), and
// every descriptor it opens is close-on-exec. Failures come back as the system's error (errno)
// with a short note of what was being done, ready to stand as the cause of a ZepError.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/base/platform/clock.hpp"

namespace zephalt::core::platform {

template <typename T>
using SysResult = std::expected<T, IoError>;
using SysStatus = std::expected<void, IoError>;

// Creates the folder and any missing parents; each folder created here gets mode 0700.
// An existing folder is fine (its mode is left alone); an existing non-folder fails (ENOTDIR/EEXIST).
[[nodiscard]] SysStatus create_dir_all(const std::filesystem::path& path);

// One entry of a folder listing ("." and ".." are never listed).
struct DirEntry {
  std::string name;  // the raw bytes of the name, not necessarily valid UTF-8
};

// The entries of a folder in the order the system lists them.
[[nodiscard]] SysResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path);

// The last modification time of a file.
[[nodiscard]] SysResult<SystemTime> modified_time(const std::filesystem::path& path);
// The creation (birth) time of a file where the file system records it, else its modification time.
[[nodiscard]] SysResult<SystemTime> created_time(const std::filesystem::path& path);

// Deletes a file (not a folder).
[[nodiscard]] SysStatus remove_file(const std::filesystem::path& path);

// What the system says of an existing file (following links): which file it is (its device and
// inode, which no other file has while this one exists) and its size in bytes.
struct FileInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  [[nodiscard]] bool same_file(const FileInfo& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};
[[nodiscard]] SysResult<FileInfo> file_info(const std::filesystem::path& path);

// Deletes the file at the path only when it is the given file (same device and inode). The file is
// first renamed to "<path>.discarded" and checked there, so that a file renamed over the path in
// between is never the one deleted: that one is renamed back (unless yet another file took the path
// meanwhile; it then stays under the other name). True when the file was deleted; false when the
// path holds another file or none.
[[nodiscard]] SysResult<bool> remove_if_same_file(const std::filesystem::path& path, const FileInfo& file);

// Renames a file, replacing an existing target atomically.
[[nodiscard]] SysStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The absolute path with every link, "." and ".." resolved; the path must exist.
[[nodiscard]] SysResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when the path names an existing folder (following links).
[[nodiscard]] bool folder_exists(const std::filesystem::path& path) noexcept;

struct OpenOptions {
  bool read = false;
  bool write = true;
  bool create = true;  // created with mode 0600 when missing
  bool truncate = false;
  bool append = false;
};

// An open file descriptor (close-on-exec), closed when the value goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  // Writes every byte, retrying short writes and interruptions.
  [[nodiscard]] SysStatus write_all(std::span<const std::byte> bytes);
  [[nodiscard]] SysStatus write_all(std::string_view text);
  // For a file opened to append, written by this descriptor alone: appends text made of whole
  // lines (each ended by "\n") so that the file holds only whole lines. When the disk takes only
  // part of it (full, or over the file size limit), the file is cut back to the end of the last
  // whole line written and the system's error comes back.
  [[nodiscard]] SysStatus append_whole_lines(std::string_view text);
  // Flushes the file's data to the disk.
  [[nodiscard]] SysStatus sync();
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Opens (and, per the options, creates with mode 0600) a file, close-on-exec.
[[nodiscard]] SysResult<File> open_file(const std::filesystem::path& path, OpenOptions options = {});

}  // namespace zephalt::core::platform
