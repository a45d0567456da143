#pragma once
// The operating-system layer under the shell sessions and shell detection. Only the files in
// platform/linux/ implement it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zephalt::pty::platform {

// The controlling side of a pseudo terminal. The session, its reader and its writer share it; the
// descriptors close with the last of them. `close` wakes the reader and the writer: the writer stops
// at once, the reader drains what the shell left (bounded) and then reports the end.
class Console {
 public:
  struct Read {
    enum class Kind : std::uint8_t { Data, End, Failed } kind;
    std::size_t size = 0;
    std::string error;
  };

  Console(int master, int wake) noexcept : master_(master), wake_(wake) {}
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  [[nodiscard]] std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows);
  void close() noexcept;
  // Blocks until output is there, the output ends or the console is closed and drained.
  [[nodiscard]] Read read(char* buffer, std::size_t capacity);
  // Writes every byte, waiting while the terminal's input is full; fails once the console is closed.
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);

 private:
  int master_;
  int wake_;
  std::atomic<bool> closed_{false};
  // The reader's own state.
  bool draining_ = false;
  std::int64_t drain_deadline_ms_ = 0;
  std::size_t drained_ = 0;  // bytes read since the console was closed
};

struct OpenedConsole {
  std::shared_ptr<Console> console;
  int child_side = -1;  // the terminal the shell gets; the caller closes it with close_fd
};
[[nodiscard]] std::expected<OpenedConsole, std::string> open_console(std::uint16_t cols, std::uint16_t rows);
void close_fd(int fd) noexcept;

struct Command {
  std::string program;
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value"
};

// A started shell, held through the guard it runs below (zephalt/base/platform/guard.hpp), which
// ends the shell's session when the shell exits, when asked and when this process dies. Waiting
// does not reap the guard; `reap` and `kill_session` are called under the session's killer lock,
// so a signal never reaches a process number that was given back.
class Process {
 public:
  struct Ended {
    bool waited = false;     // false when waiting failed
    std::uint32_t code = 1;  // exit code, or 128 + signal
    bool signalled = false;
  };

  Process(int pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Blocks until the shell has ended and its session with it (the guard stays unreaped).
  [[nodiscard]] Ended wait_for_end();
  // Gives the process back to the system; later kills do nothing.
  void reap() noexcept;
  // Has the guard kill the shell and every process of its terminal session, whatever their process
  // group; the guard exits once they are gone. False when nothing could be signalled.
  bool kill_session() noexcept;
  [[nodiscard]] int pid() const noexcept { return pid_; }

 private:
  int pid_;
  int pidfd_;
  bool reaped_ = false;
};

// Starts the command below a guard, with `child_side` as its controlling terminal, in a session of
// its own.
[[nodiscard]] std::expected<std::shared_ptr<Process>, std::string> spawn_process(const Command& command,
                                                                                 int child_side);

// The process environment, "NAME=value" entries in order.
[[nodiscard]] std::vector<std::string> process_environment();
// Names a thread; names longer than the system allows keep their longest prefix that fits.
void set_thread_name(std::thread& thread, std::string_view name) noexcept;

// File checks for detection and spawn.
[[nodiscard]] std::optional<std::string> environment_value(std::string_view name);
[[nodiscard]] std::optional<std::string> account_shell();
// Leads, through any links, to an existing non-folder with an execute permission for us.
[[nodiscard]] bool is_executable_file(const std::string& path);
// The canonical form of the path, or nothing when it cannot be resolved.
[[nodiscard]] std::optional<std::string> canonical_path(const std::string& path);
enum class FileKind : std::uint8_t { Missing, Folder, File };
// Follows links.
[[nodiscard]] FileKind file_kind(const std::string& path);

}  // namespace zephalt::pty::platform
