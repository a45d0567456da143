#pragma once
// The process-wide structured log. Every record has a level, a target (a module path such as
// "zephalt_core::db"), an "event" name and further named fields in a fixed order.
// Until logging is set up, and after it is stopped, records go nowhere.
//
// Records are written as one JSON object per line into a daily file ("zephalt.YYYY-MM-DD.log",
// UTC) in the log folder. Every text value is passed through `redact` before the line is
// encoded, so member names stay as written and every line stays one valid JSON object.
// Formatting and redaction run on the logging thread; a bounded queue that drops when full hands
// the lines to one writer thread, so no logging thread ever waits for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/base/platform/clock.hpp"

namespace zephalt::core::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  nlohmann::ordered_json value;
};

// True when the installed filter lets a record of this level and target through.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Formats, redacts and queues one record; never blocks and never fails.
void emit(Level level, std::string_view target, std::string_view event,
          std::initializer_list<Field> fields = {}) noexcept;
// The same for a path that must never block on the logger (a crash, possibly while this thread holds
// one of the logger's locks): each lock is tried a bounded number of times, yielding in between, and
// a lock still taken then drops the record. True when queued.
// Takes `lock` (deferred) by trying a bounded number of times with a yield between tries; never
// blocks. A lock held by the calling thread itself is never taken.
bool try_lock_bounded(std::unique_lock<std::mutex>& lock) noexcept;
bool try_emit(Level level, std::string_view target, std::string_view event,
              std::initializer_list<Field> fields = {}) noexcept;

inline void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Error, target, event, fields);
}
inline void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Warn, target, event, fields);
}
inline void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Info, target, event, fields);
}
inline void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Debug, target, event, fields);
}

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// The record filter, read from ZEPHALT_LOG: comma-separated directives, each a level ("off",
// "error", "warn", "info", "debug", "trace") or a target and a level joined by "=". A target
// directive covers that module path and every path below it; the longest matching target wins,
// else the bare level, else nothing passes.
class LogFilter {
 public:
  // The filter for a variable's value; nullopt stands for an absent variable. Absent, not valid
  // UTF-8, or any part that does not parse: "info". An empty value: no directive, nothing passes.
  [[nodiscard]] static LogFilter from_env_value(std::optional<std::string_view> value);
  // The filter of this process's ZEPHALT_LOG.
  [[nodiscard]] static LogFilter from_environment();

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int max_level;       // 0 = off, 1 = error ... 5 = trace
  };
  std::vector<Directive> directives_;  // target directives, longest target first
  std::optional<int> default_level_;
};

// Appends one record as its log line, ended by a line feed: {"timestamp", "level", "fields"
// ("event" first, then the fields in order), "target"}. Every text value inside "fields" is
// redacted and made valid UTF-8 (an invalid sequence becomes U+FFFD) before it is encoded.
void format_record(std::string& out, platform::SystemTime at, Level level, std::string_view target,
                   std::string_view event, std::span<const Field> fields);

// "2025-03-05T09:05:03.042123Z" (UTC, microseconds, truncated).
void append_log_timestamp(std::string& out, platform::SystemTime at);
// "zephalt.2025-03-05.log" for any time of that UTC day.
[[nodiscard]] std::string log_file_name(platform::SystemTime at);

inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::size_t kMaxLogFiles = 14;

// The bounded queue of formatted lines between the logging threads and the writer thread.
// Offering a line to a full (or closed) queue drops it at once and counts it.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  bool try_push(std::string&& line) noexcept;
  // try_push, except that a queue whose lock stays taken through a bounded number of tries drops
  // nothing and answers false.
  bool try_push_nowait(std::string&& line) noexcept;
  [[nodiscard]] std::uint64_t dropped() const noexcept;
  [[nodiscard]] std::size_t size() const;

  // Writer side: waits for lines or a stop request and moves every queued line into `out`.
  // Returns false once a stop was requested and nothing is left.
  bool take(std::deque<std::string>& out);
  // Writer side: `count` lines taken earlier are now written (or lost to a disk error).
  void mark_written(std::size_t count);
  // Closes the queue to new lines and asks the writer to stop once it has written the rest,
  // after waiting at most `room_wait` for room in the queue.
  void request_stop(std::chrono::milliseconds room_wait);
  // Waits until every line accepted before the call is written; false on time-out.
  bool wait_written(std::chrono::milliseconds timeout);

 private:
  // With `lock` holding the mutex: queues the line (then releases the lock and wakes the writer),
  // or counts it dropped when the queue is full or closed.
  bool push_locked(std::unique_lock<std::mutex>& lock, std::string&& line) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable room_;
  std::condition_variable progress_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool closed_ = false;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
};

// The sink of formatted records: holds the sending end of the record queue.
class RedactingFileWriter {
 public:
  explicit RedactingFileWriter(std::shared_ptr<RecordQueue> queue) : queue_(std::move(queue)) {}

  // Takes the bytes of one formatted line (whose text values were redacted when it was
  // formatted), makes them valid UTF-8, copies them once and offers them to the queue without
  // waiting. Reports the whole length as written and never fails; a full queue drops the line.
  std::size_t write(std::string_view bytes) noexcept;
  // Queues the line only when that needs no waiting; true when queued.
  bool try_write(std::string_view bytes) noexcept;

  [[nodiscard]] const std::shared_ptr<RecordQueue>& queue() const noexcept { return queue_; }

 private:
  std::shared_ptr<RecordQueue> queue_;
};

namespace detail {
struct WriterThread;
}

// The handle of the log writer: while it exists the writer thread runs. Releasing it uninstalls
// the log (later records go nowhere) and stops the writer after the queued lines are written.
class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  LogWriterGuard(LogWriterGuard&& other) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;
  ~LogWriterGuard();

  void release() noexcept;
  [[nodiscard]] bool active() const noexcept { return writer_ != nullptr; }

 private:
  friend struct LogSetup;
  explicit LogWriterGuard(std::shared_ptr<detail::WriterThread> writer) : writer_(std::move(writer)) {}
  std::shared_ptr<detail::WriterThread> writer_;
};

struct LoggingOptions {
  std::size_t queue_capacity = kLogQueueCapacity;
};

// Sets up the log in `log_dir` (created with its parents, owner-only) and installs it for the
// whole process. Errors: Filesystem "log_dir_unavailable" when the folder cannot be created or
// the file cannot be opened; Internal "logging_init_failed" when a log is already installed.
[[nodiscard]] Result<LogWriterGuard> init_logging(const std::filesystem::path& log_dir);
[[nodiscard]] Result<LogWriterGuard> init_logging(const std::filesystem::path& log_dir, const LoggingOptions& options);

// Tests only: waits until every record queued so far is in the file; false when no log is
// installed or the time-out passed.
bool flush_for_testing(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace zephalt::core::log
