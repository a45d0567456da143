// The process-wide log: its set-up and release, and the records it takes.

#include "zephalt/base/log.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "log_writer.hpp"
#include "zephalt/base/platform/fs.hpp"

namespace zephalt::core::log {
namespace {

// The installed log. A plain mutex guards the pointer: each call holds it only to copy the pointer.
std::mutex g_dispatch_mutex;
std::shared_ptr<Dispatch> g_dispatch;

std::shared_ptr<Dispatch> current_dispatch() noexcept {
  std::lock_guard lock(g_dispatch_mutex);
  return g_dispatch;
}

// Installs `dispatch` when no log is installed; false when one already is.
bool install_dispatch(const std::shared_ptr<Dispatch>& dispatch) noexcept {
  std::lock_guard lock(g_dispatch_mutex);
  if (g_dispatch) return false;
  g_dispatch = dispatch;
  return true;
}

// Removes `dispatch` when it is the one installed.
void uninstall_dispatch(const std::shared_ptr<Dispatch>& dispatch) noexcept {
  std::shared_ptr<Dispatch> released;  // dropped after the lock is let go
  std::lock_guard lock(g_dispatch_mutex);
  if (g_dispatch == dispatch) released = std::move(g_dispatch);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up and release

namespace {

// Stops a writer: no new lines, the queued ones written, at most 100 ms waiting for room in the
// queue and 1 s for the writer to confirm. A writer that does not confirm in time is left to
// finish on its own.
void stop_writer(detail::WriterThread& writer) noexcept {
  writer.queue->request_stop(std::chrono::milliseconds(100));
  bool confirmed;
  {
    std::unique_lock lock(writer.done_mutex);
    confirmed = writer.done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return writer.done; });
  }
  if (!writer.thread.joinable()) return;
  if (confirmed)
    writer.thread.join();
  else
    writer.thread.detach();
}

}  // namespace

struct LogSetup {
  static Result<LogWriterGuard> run(const std::filesystem::path& log_dir, const LoggingOptions& options) {
    if (auto made = platform::create_dir_all(log_dir); !made) {
      return fail(ZepError(ErrorKind::Filesystem, "log_dir_unavailable", "Zephalt couldn't create its log folder.")
                      .with_cause(std::move(made).error()));
    }
    const platform::SystemTime now = platform::system_now();
    auto file = open_log_file(log_dir, now);
    if (!file) {
      return fail(ZepError(ErrorKind::Filesystem, "log_dir_unavailable", "Zephalt couldn't open its log folder.")
                      .with_cause(std::move(file).error()));
    }

    auto writer = std::make_shared<detail::WriterThread>();
    writer->dir = log_dir;
    writer->queue = std::make_shared<RecordQueue>(std::max<std::size_t>(options.queue_capacity, 1));
    writer->file = std::move(*file);
    writer->next_day_start = next_day_start_after(now);
    try {
      // The thread keeps its own share of the state: a writer left to finish after a release
      // time-out never outlives it.
      writer->thread = std::thread([w = writer] { w->run(); });
    } catch (const std::system_error& e) {
      return fail(ZepError(ErrorKind::Internal, "logging_init_failed", "Zephalt couldn't start logging.")
                      .with_cause(TextCause(std::string("could not start the log writer thread: ") + e.what())));
    }

    auto dispatch =
        std::make_shared<Dispatch>(Dispatch{LogFilter::from_environment(), RedactingFileWriter(writer->queue)});
    if (!install_dispatch(dispatch)) {
      stop_writer(*writer);
      return fail(ZepError(ErrorKind::Internal, "logging_init_failed", "Zephalt couldn't start logging.")
                      .with_cause(TextCause("a process-wide log has already been installed")));
    }
    writer->dispatch = std::move(dispatch);
    return LogWriterGuard(std::move(writer));
  }
};

Result<LogWriterGuard> init_logging(const std::filesystem::path& log_dir) {
  return init_logging(log_dir, LoggingOptions{});
}

Result<LogWriterGuard> init_logging(const std::filesystem::path& log_dir, const LoggingOptions& options) {
  try {
    return LogSetup::run(log_dir, options);
  } catch (const std::exception& e) {
    return fail(ZepError(ErrorKind::Internal, "logging_init_failed", "Zephalt couldn't start logging.")
                    .with_cause(TextCause(e.what())));
  }
}

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogWriterGuard::~LogWriterGuard() { release(); }

void LogWriterGuard::release() noexcept {
  if (!writer_) return;
  uninstall_dispatch(writer_->dispatch);
  stop_writer(*writer_);
  writer_.reset();
}

bool flush_for_testing(std::chrono::milliseconds timeout) {
  std::shared_ptr<Dispatch> d = current_dispatch();
  return d && d->writer.queue()->wait_written(timeout);
}

// ---------------------------------------------------------------------------------------------
// Logging

bool enabled(Level level, std::string_view target) noexcept {
  std::shared_ptr<Dispatch> d = current_dispatch();
  return d && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view event, std::initializer_list<Field> fields) noexcept {
  std::shared_ptr<Dispatch> d = current_dispatch();
  if (!d || !d->filter.enabled(level, target)) return;
  try {
    thread_local std::string buffer;
    buffer.clear();
    format_record(buffer, platform::system_now(), level, target, event,
                  std::span<const Field>(fields.begin(), fields.size()));
    d->writer.write(buffer);
    buffer.clear();
  } catch (...) {
    // A record that cannot be formatted (out of memory) is lost.
  }
}

bool try_lock_bounded(std::unique_lock<std::mutex>& lock) noexcept {
  // About a millisecond of tries on an idle machine: enough to pass a writer that holds the lock for
  // one queue operation, short enough for a crash that happened while this thread held it.
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    if (lock.try_lock()) return true;
    std::this_thread::yield();
  }
  return false;
}

bool try_emit(Level level, std::string_view target, std::string_view event,
              std::initializer_list<Field> fields) noexcept {
  std::shared_ptr<Dispatch> d;
  {
    std::unique_lock lock(g_dispatch_mutex, std::defer_lock);
    if (!try_lock_bounded(lock)) return false;
    d = g_dispatch;
  }
  if (!d || !d->filter.enabled(level, target)) return false;
  try {
    std::string buffer;
    format_record(buffer, platform::system_now(), level, target, event,
                  std::span<const Field>(fields.begin(), fields.size()));
    return d->writer.try_write(buffer);
  } catch (...) {
    return false;
  }
}

}  // namespace zephalt::core::log
