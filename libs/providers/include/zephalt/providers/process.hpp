#pragma once
// The plumbing of an agent's child process: the readers that drain its standard output and
// standard error, waiting for it with a deadline, writing its input with a deadline, ending its
// whole process tree, and the error value of these operations.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "zephalt/base/error.hpp"

namespace zephalt::providers {

inline constexpr std::size_t kStdoutReadBuffer = 65'536;
inline constexpr std::size_t kMaxLineBytes = 8'388'608;
inline constexpr std::size_t kLineEdgeBytes = 1'024;
inline constexpr std::size_t kStderrReadBuffer = 4'096;
inline constexpr std::size_t kStderrTailBytes = 16'384;
// What a LineChannel may hold before its sender waits, in bytes of memory (the blocks' buffers and
// the lines' texts).
inline constexpr std::size_t kLineChannelBytes = 4'194'304;

enum class ProcessErrorKind : std::uint8_t { Spawn, TimedOut, Wait, Write, InputClosed };

class ProcessError final : public core::ErrorCause {
 public:
  [[nodiscard]] static ProcessError spawn(int errnum) { return ProcessError(ProcessErrorKind::Spawn, errnum, {}); }
  [[nodiscard]] static ProcessError timed_out(std::chrono::milliseconds waited) {
    return ProcessError(ProcessErrorKind::TimedOut, 0, waited);
  }
  [[nodiscard]] static ProcessError wait(int errnum) { return ProcessError(ProcessErrorKind::Wait, errnum, {}); }
  [[nodiscard]] static ProcessError write(int errnum) { return ProcessError(ProcessErrorKind::Write, errnum, {}); }
  [[nodiscard]] static ProcessError input_closed() { return ProcessError(ProcessErrorKind::InputClosed, 0, {}); }

  [[nodiscard]] ProcessErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] int errnum() const noexcept { return errnum_; }
  [[nodiscard]] std::chrono::milliseconds waited() const noexcept { return waited_; }
  // "the program could not be started: No such file or directory", "the program did not finish
  // within 15s" ...
  [[nodiscard]] std::string display() const override;

  friend bool operator==(const ProcessError& a, const ProcessError& b) noexcept {
    return a.kind_ == b.kind_ && a.errnum_ == b.errnum_ && a.waited_ == b.waited_;
  }

 private:
  ProcessError(ProcessErrorKind kind, int errnum, std::chrono::milliseconds waited)
      : kind_(kind), errnum_(errnum), waited_(waited) {}
  ProcessErrorKind kind_;
  int errnum_;
  std::chrono::milliseconds waited_;
};

// The short form of a duration with its unit: "15s", "1.5s", "300ms".
[[nodiscard]] std::string short_duration(std::chrono::milliseconds duration);

// What the standard-output reader hands on.
struct OutputLine {
  struct Line {
    std::string text;  // without its line end; valid UTF-8
    friend bool operator==(const Line&, const Line&) = default;
  };
  struct TooLong {
    std::uint64_t bytes;  // the skipped line's length
    // Its first and last bytes (at most kLineEdgeBytes each), enough to tell what kind of message
    // it was; a hint only, not part of the line's identity.
    std::string head{};
    std::string tail{};
    friend bool operator==(const TooLong& a, const TooLong& b) { return a.bytes == b.bytes; }
  };
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  std::variant<Line, TooLong, End> value;
  friend bool operator==(const OutputLine&, const OutputLine&) = default;
};

class LineChannel;

// Collects the bytes of the reads into blocks of whole lines for a LineChannel, the reads landing
// straight in the block being filled: a line is copied once, by its receiver, and a long one not at
// all. A line beyond kMaxLineBytes is never kept, only counted.
class LineSplitter {
 public:
  // Where the next read goes: at least kStdoutReadBuffer bytes.
  [[nodiscard]] std::span<char> room();
  // `count` bytes were read into room(): hands on every line they complete; false when nobody
  // receives any more.
  bool commit(std::size_t count, LineChannel& channel);
  // The output ended: a last line without line feed is still handed on.
  bool finish(LineChannel& channel);
  // Drops a partly collected line (after a read error) and the buffer.
  void discard() noexcept;

 private:
  bool end_too_long(std::size_t bytes, LineChannel& channel);
  void keep_tail(std::string_view bytes);
  std::string block_;  // a part of a line, no line feed yet; room() widens it for a read
  std::size_t filled_ = 0;
  std::string spare_;  // a block the receiver has cut, for the next one
  std::string head_;   // of a line that is too long
  std::string tail_;
  std::uint64_t skipped_ = 0;
  bool too_long_ = false;
};

// A channel of output lines, bounded by the memory it holds: a sender that finds it full waits for
// the receiver, so a reader that waits reads nothing more and the child waits on its pipe. Once the
// receiving side is closed, sends report false (a waiting one at once) and the reader stops. One
// thread sends; one thread receives and closes; it cuts the lines out of the blocks the splitter
// hands on: one trailing carriage return is dropped and bytes that are not UTF-8 become U+FFFD.
class LineChannel {
 public:
  explicit LineChannel(std::size_t byte_limit = kLineChannelBytes) : byte_limit_(byte_limit) {}
  // Waits while the channel is full (an item that finds it empty always goes in); false when
  // nobody receives any more.
  bool send(OutputLine line);
  // Waits for the next line.
  [[nodiscard]] OutputLine receive();
  // Waits for the next line at most this long; none when nothing came.
  [[nodiscard]] std::optional<OutputLine> receive_for(std::chrono::milliseconds duration);
  // Also releases a sender that waits for room.
  void close_receiver();

 private:
  friend class LineSplitter;
  struct Item {
    std::variant<std::string, OutputLine> value;  // a block, or another item
    std::size_t bytes = 0;                        // what it holds in memory
  };
  // Bytes that end in a line feed, cut into lines by the receiver; `block` comes back as a block
  // the receiver has cut (empty, its buffer kept), or empty.
  bool send_block(std::string& block);
  // Waits until an item of this many bytes fits; false when nobody receives any more.
  bool wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t bytes);
  void push(std::unique_lock<std::mutex>& lock, Item item);
  // The next line of the block being cut, if any is left; receiving thread only.
  std::optional<OutputLine> next_in_block();
  OutputLine take_front(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable ready_;  // an item arrived
  std::condition_variable room_;   // an item was taken or the receiver closed
  std::deque<Item> queue_;         // in order
  std::size_t bytes_ = 0;          // held by queue_
  const std::size_t byte_limit_;
  bool receiver_closed_ = false;
  std::vector<std::string> spares_;  // cut blocks back to the splitter: their buffers stay warm
  std::string block_;                // being cut by the receiving thread
  std::size_t cut_at_ = 0;
};

// The last bytes a child wrote to its standard error, at most kStderrTailBytes.
class StderrTail {
 public:
  void append(std::string_view bytes);
  [[nodiscard]] std::string bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<char> ring_;
};

// Valid UTF-8 text without terminal escape sequences (colours, cursor moves, titles, links; ESC and
// 8-bit forms alike) and without the other 8-bit controls; other bytes stay as they are. A string
// sequence (a title, a link) that is never ended stops at the end of its line, so no later line is
// lost.
[[nodiscard]] std::string strip_terminal_controls(std::string_view text);

// The tail as text: invalid UTF-8 replaced by U+FFFD, terminal controls removed, secrets redacted.
[[nodiscard]] std::string stderr_text(const StderrTail& tail);

// An owned file descriptor, closed when the value goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Thread bodies. Each owns its pipe and closes it when it ends.
// Sends every line in order, then End (always, also after a read error).
void stdout_reader(Fd pipe, const std::shared_ptr<LineChannel>& channel);
// Appends everything the child writes to the tail.
void stderr_reader(Fd pipe, const std::shared_ptr<StderrTail>& tail);

// Starts a thread whose operating-system name is `os_name` cut to the system's 15 bytes (the
// logical name cut to fit when none is given); the logical name stays readable inside the thread
// through current_thread_name(). A refusal of the system to start a thread is an Internal error.
[[nodiscard]] core::Result<std::thread> start_named_thread(std::string logical_name,
                                                           std::move_only_function<void()> body,
                                                           std::string_view os_name = {});
// The logical name given to start_named_thread, empty on other threads.
[[nodiscard]] const std::string& current_thread_name() noexcept;

// What a child process is started as: never through a shell, with exactly this environment.
struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> working_dir;  // none: the parent's
};

// Where a standard stream of the child goes.
enum class Stdio : std::uint8_t { Null, Pipe };

// Exited with its code (a death by signal is 128 + the signal), or still running (none).
using ExitStatus = std::expected<std::optional<std::int32_t>, ProcessError>;

// One started child. The child leads a session and process group of its own, has no controlling
// terminal, default signal dispositions and an empty signal mask, and holds no descriptor of ours
// but the three standard streams. Shared by a session's threads; releasing the last reference
// closes the input, ends the tree if the child still runs, and closes every descriptor left.
//
// The child runs below a small guard program of ours (zephalt-guard, beside this executable or in
// ../libexec/zephalt; without it every start fails with ENOENT), which ends the child's whole tree
// (also processes that left its group or session) when the child exits or when this process ends
// in any way, a SIGKILL or a crash included; the guard passes the child's exit code on as its own.
class ChildHandle {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<ChildHandle>, ProcessError> spawn(const ChildCommand& command,
                                                                                       Stdio in, Stdio out, Stdio err);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  // The program's process id (not the guard's).
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  [[nodiscard]] const std::shared_ptr<StderrTail>& stderr_tail() const noexcept { return stderr_tail_; }
  // The output pipes, each handed out once (for the readers); invalid when not piped or taken.
  [[nodiscard]] Fd take_stdout();
  [[nodiscard]] Fd take_stderr();
  // A descriptor that becomes readable (poll) once the child has exited.
  [[nodiscard]] int exit_fd() const noexcept { return pidfd_.get(); }

  // Looks at the child without waiting.
  [[nodiscard]] ExitStatus try_exit_status();
  // Whether the child has ended, without reaping it: its process group stays addressable.
  [[nodiscard]] bool has_exited();
  // Waits until the child exits or the duration passed; a zero duration looks once.
  [[nodiscard]] ExitStatus wait_with_deadline(std::chrono::milliseconds duration);
  // Ends the tree unless the child is known to have exited.
  void kill_tree_if_running();
  // Ends the child's process group, every descendant and the child, then reaps the child.
  void kill_process_tree();

  // Writes all bytes to the child's input, giving up with Write (ETIMEDOUT) when the child does
  // not take them before the deadline; a child that has gone gives Write (EPIPE), a closed input
  // InputClosed. Never raises SIGPIPE.
  [[nodiscard]] std::expected<void, ProcessError> write_stdin(std::string_view bytes,
                                                              std::chrono::milliseconds deadline);
  // Closes the input so the child sees its end; closing again does nothing.
  void close_child_stdin();

 private:
  ChildHandle() = default;
  ExitStatus look_locked(bool block);
  void kill_tree_locked();

  std::uint32_t pid_ = 0;
  std::uint32_t guard_ = 0;             // the process we wait for and whose tree we end
  std::filesystem::path ledger_entry_;  // removed once the guard is reaped
  std::shared_ptr<StderrTail> stderr_tail_ = std::make_shared<StderrTail>();
  std::mutex child_mutex_;  // the process: its pidfd and its reaped status
  Fd pidfd_;
  std::optional<std::int32_t> exit_code_;  // set once reaped
  std::mutex stdin_mutex_;
  Fd stdin_;
  std::mutex pipes_mutex_;
  Fd stdout_;
  Fd stderr_;
};

// While a folder is set, every started child is noted in it (guard and program, each with its
// process id and start time) until it is reaped, so that a later run can end what is still left
// after this process died together with a guard. An empty path stops the noting.
void note_children_in(std::filesystem::path folder);

// Ends whatever is still running of the children noted in `folder` by an earlier run: each noted
// process that still has its start time, every descendant of one, and the members of a noted
// program's session that started after it; a process that merely reuses a noted number is never
// touched. Waits a few seconds for them to be gone, then forgets the notes. The number of
// processes ended.
std::size_t end_left_over_children(const std::filesystem::path& folder);

}  // namespace zephalt::providers
