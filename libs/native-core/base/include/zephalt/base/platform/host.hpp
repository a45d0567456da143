#pragma once
// What the core needs of the operating system besides files: the environment, the user's data
// folder, the single-instance lock and the machine's architecture.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/platform/fs.hpp"

namespace zephalt::core::platform {

// The value of an environment variable, or nothing when it is not set at all (set but empty
// gives an empty text).
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// The names of the process environment, in the environment's order, spelled as they are there.
[[nodiscard]] std::vector<std::string> env_names();

// The user's home folder: $HOME when it is an absolute path, else the user's password entry;
// nothing when neither gives an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The folder under which applications keep their per-user data: $XDG_DATA_HOME when it is an
// absolute path, else the home folder joined with ".local/share" (the home folder from $HOME, or
// the user's password entry when HOME is unset or relative).
[[nodiscard]] SysResult<std::filesystem::path> user_data_dir();

// A folder only this user can use, for when no data folder resolves: "zephalt" under
// $XDG_RUNTIME_DIR when that is an absolute folder of this user's, else "zephalt-<uid>" under the
// system's temporary folder ($TMPDIR or /tmp). It is created with mode 0700; an existing one must
// be a real folder (not a link) owned by this user, and gets mode 0700. When the name is taken by
// anything else, a fresh folder with a random name is made there instead.
[[nodiscard]] SysResult<std::filesystem::path> private_fallback_dir();

enum class LockAttempt { Locked, HeldElsewhere };

// Opens (creating with mode 0600, close-on-exec, never through a link) the lock file and takes an
// exclusive, non-blocking lock on the whole file. The lock lasts as long as the returned file is
// open; a process started from this one never inherits it.
struct InstanceLock {
  LockAttempt attempt = LockAttempt::HeldElsewhere;
  File file;  // open and locked when attempt is Locked
};
[[nodiscard]] SysResult<InstanceLock> lock_instance_file(const std::filesystem::path& path);

// Lets the allocator keep freed memory for the next task instead of handing it back to the
// system at once: blocks below 4 MiB come from the heap, and up to 16 MiB free at the top of a
// heap stays there. A long command line's analysis grows the heap by a few hundred KiB and frees
// it all at the end; returning those pages and faulting them in again for the next line cost
// several times the analysis itself. Call while the process has one thread.
void keep_freed_heap_memory();

// The machine's architecture as the kernel names it ("x86_64", "aarch64"); "unknown" when it
// cannot be read.
[[nodiscard]] std::string machine_arch();

}  // namespace zephalt::core::platform
