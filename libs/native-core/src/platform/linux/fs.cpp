/*
 * Wraps Linux file system calls so that a failed call comes back as an IoError holding errno and
 * the name of the operation, with the path where one is known. The functions taking a path keep no
 * state between calls. open_file passes a fresh descriptor to a File, which owns it from then on,
 * writes and syncs through it, and closes it when destroyed or assigned over.
 */
#include "zephalt/base/platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace zephalt::core::platform {
namespace {

IoError sys_error(int errnum, std::string_view what, const std::filesystem::path& path) {
  std::string context(what);
  context += " ";
  context += path.string();
  return IoError(errnum, std::move(context));
}

// Reads errno itself, so it has to be called straight after the failing call, before anything else
// can overwrite the value.
std::unexpected<IoError> sys_fail(std::string_view what, const std::filesystem::path& path) {
  return std::unexpected(sys_error(errno, what, path));
}

SystemTime from_timespec(const struct timespec& ts) {
  return SystemTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

// Works from the deepest folder upwards: for a/b/c with only a present, stat fails for c and b,
// the recursion stops at a, and mkdir then makes b and c on the way back. An existing folder keeps
// its mode.
SysStatus create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(sys_error(ENOENT, "create folder", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys_error(ENOTDIR, "create folder", path));
  }
  if (errno != ENOENT) return sys_fail("create folder", path);
  std::filesystem::path parent = path.parent_path();
  // A bare relative name has an empty parent, which the recursive call would reject with ENOENT,
  // so the current folder stands in for it.
  if (parent.empty() && path.is_relative()) parent = ".";
  if (!parent.empty() && parent != path) {
    if (auto made = create_dir_all(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST && folder_exists(path)) return {};  // made meanwhile by someone else
    return sys_fail("create folder", path);
  }
  return {};
}

SysResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_fail("list folder", path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The close below may change errno, so the reason is saved first. Until fdopendir succeeds the
    // descriptor is still ours to close; afterwards closedir closes it.
    int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(err, "list folder", path));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return sys_fail("list folder", path);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name)});
  }
  return entries;
}

SysResult<SystemTime> modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_fail("read times of", path);
  return from_timespec(st.st_mtim);
}

SysResult<SystemTime> created_time(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    // The kernel sets this bit only when the file system records a birth time. Without it the
    // modification time is given instead, and a kernel that rejects statx leads to the plain stat
    // below.
    if (stx.stx_mask & STATX_BTIME) {
      return SystemTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
    }
    if (stx.stx_mask & STATX_MTIME) {
      return SystemTime{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    }
  } else if (errno != ENOSYS && errno != EINVAL) {
    return sys_fail("read times of", path);
  }
  return modified_time(path);
}

SysStatus remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return sys_fail("delete", path);
  return {};
}

SysResult<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_fail("read the status of", path);
  return FileInfo{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size)};
}

// Deletes the file only while the path still names it; true means it was deleted. unlink goes by
// name, and the name may be given to another file after the first check, so the file is moved
// aside and checked again there before it is deleted.
SysResult<bool> remove_if_same_file(const std::filesystem::path& path, const FileInfo& file) {
  auto found = file_info(path);
  if (!found) return found.error().errnum() == ENOENT ? SysResult<bool>(false) : std::unexpected(found.error());
  if (!found->same_file(file)) return false;
  const std::filesystem::path aside = path.string() + ".discarded";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(sys_error(errno, "rename " + path.string() + " to", aside));
  }
  auto taken = file_info(aside);
  if (!taken) return std::unexpected(taken.error());
  if (taken->same_file(file)) {
    if (::unlink(aside.c_str()) != 0) return sys_fail("delete", aside);
    return true;
  }
  // The file moved aside was another one, so it goes back. If a new file has taken the name
  // meanwhile, the rename fails instead of replacing it, and the moved file stays under its
  // .discarded name.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(sys_error(errno, "rename " + aside.string() + " back to", path));
  }
  return false;
}

// A target that exists is replaced in one step, so readers see either the old file or the new one.
// Both paths must be on the same file system, else rename fails with EXDEV.
SysStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(sys_error(errno, "rename " + from.string() + " to", to));
  }
  return {};
}

SysResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. Each
  // part of the path must exist.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return sys_fail("resolve", path);
  return std::filesystem::path(resolved.get());
}

// A failed stat also reads as false, so false doesn't prove that nothing is there.
bool folder_exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    // Leaves the source at -1, so its destructor can't close the descriptor taken over here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

void File::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. After an
// error, bytes already written stay in the file.
SysStatus File::write_all(std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError(errno, "write"));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

SysStatus File::write_all(std::string_view text) {
  return write_all(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// Needs a descriptor opened for appending. On an error, whole lines already written are kept
// although the call fails, so repeating it with the same text would write them twice.
SysStatus File::append_whole_lines(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  std::size_t written = 0;
  while (left > 0) {
    ssize_t n = ::write(fd_, data + written, left);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int errnum = n < 0 ? errno : ENOSPC;  // a write that makes no progress: no room
    if (written > 0) {
      // The descriptor appends, so it stands at the end of what was written; cut the file back to
      // the end of the last whole line of it.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      // If 4 bytes of "ab\ncd\n" were written, the last newline is at 2, so kept is 3 and the file
      // is cut by 4 - 3 = 1 byte, the lone c. With no newline written, everything from this call
      // is cut.
      const std::size_t last_line = text.substr(0, written).rfind('\n');
      const std::size_t kept = last_line == std::string_view::npos ? 0 : last_line + 1;
      if (end >= 0) (void)::ftruncate(fd_, end - static_cast<off_t>(written - kept));
    }
    return std::unexpected(IoError(errnum, "write"));
  }
  return {};
}

SysStatus File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(IoError(errno, "sync"));
  return {};
}

// Opens read-only when neither read nor write is asked for. The mode 0600, further limited by the
// umask, applies only to a file this call creates.
SysResult<File> open_file(const std::filesystem::path& path, OpenOptions options) {
  int flags = O_CLOEXEC;
  if (options.read && options.write) {
    flags |= O_RDWR;
  } else if (options.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.create) flags |= O_CREAT;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail("open", path);
  return File(fd);
}

}  // namespace zephalt::core::platform
