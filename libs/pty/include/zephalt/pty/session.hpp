#pragma once
// One interactive shell on a pseudo terminal: a writer thread feeds queued keystrokes to it, a
// reader thread keeps a bounded scroll-back and hands every chunk of output to the subscribers, and
// a wait thread records how the shell ended and calls the exit handler.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/pty/detail/output.hpp"
#include "zephalt/pty/error.hpp"

namespace zephalt::pty {

namespace platform {
class Console;
class Process;
}  // namespace platform

struct PtySpawnSpec {
  std::filesystem::path program;                         // absolute path of the shell program
  std::vector<std::string> args;                         // arguments after the program
  std::filesystem::path cwd;                             // working folder of the shell
  std::vector<std::pair<std::string, std::string>> env;  // set in order, after the removals
  std::vector<std::string> env_remove;                   // removed from the inherited environment
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// How the shell ended. `code`, `success` and `killed` mean something only once `exited` is true.
struct PtyExitState {
  bool exited = false;
  std::uint32_t code = 0;  // the exit code; 128 + signal for a shell ended by a signal; 1 when waiting failed
  bool success = false;    // exit code 0, no signal, no stop requested
  bool killed = false;     // a stop had been requested when the wait ended

  friend bool operator==(const PtyExitState&, const PtyExitState&) = default;
};

// Runs once, on the wait thread, after the shell has ended.
using PtyExitHandler = std::move_only_function<void(PtyExitState)>;
// Receives the scroll-back (oldest byte first) while the output is locked; answers whether the
// callback is to be registered.
using PtySnapshotStep = std::move_only_function<bool(std::string_view scrollback)>;

class PtySession : public std::enable_shared_from_this<PtySession> {
 public:
  static constexpr std::size_t kReadSize = 16384;
  static constexpr std::size_t kInputCapacity = 256;

  // Starts the shell. On failure the exit handler is released without running.
  [[nodiscard]] static PtyResult<std::shared_ptr<PtySession>> spawn(PtySpawnSpec launch, PtyExitHandler on_exit);

  // Queues a copy of the bytes as one chunk; never waits. Busy when 256 chunks are waiting,
  // Exited once the session was stopped or the shell ended.
  [[nodiscard]] PtyResult<void> write(std::string_view bytes);
  // Changes the terminal size; does nothing once the terminal is closed.
  [[nodiscard]] PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows);
  // Hands the scroll-back to `snapshot` and, when it answers true, registers `callback` for every
  // later chunk, all under the output lock: each byte arrives once, in the snapshot or in a chunk.
  // Neither may call subscribe or unsubscribe of this session.
  std::uint64_t subscribe(PtyOutputCallback callback, PtySnapshotStep snapshot);
  void unsubscribe(std::uint64_t id);
  // Ends the shell and every process of its terminal session. Never fails; does nothing once the
  // shell has ended.
  void stop();
  [[nodiscard]] PtyExitState exit_state() const;

  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

 private:
  struct Private {};

 public:
  PtySession(Private, std::shared_ptr<platform::Console> console, std::shared_ptr<detail::InputQueue> queue,
             std::shared_ptr<platform::Process> process);

 private:
  friend struct SessionThreads;

  void release_input() noexcept;
  void release_console() noexcept;

  mutable std::mutex console_mutex_;
  std::shared_ptr<platform::Console> console_;  // absent once stopped or ended
  mutable std::mutex input_mutex_;
  std::optional<detail::InputSender> input_;  // absent once stopped or ended
  mutable std::mutex killer_mutex_;
  std::shared_ptr<platform::Process> killer_;
  mutable std::mutex output_mutex_;
  detail::PtyOutput output_;
  std::atomic<std::uint64_t> next_subscriber_id_{1};
  mutable std::mutex exit_mutex_;
  PtyExitState exit_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace zephalt::pty
