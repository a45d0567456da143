#include "zephalt/core/log.hpp"
#include "zephalt/core/json_text.hpp"
#include "zephalt/core/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "zephalt/core/platform/fs.hpp"
#include "zephalt/core/redact.hpp"

namespace zephalt::core::log {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// ---------------------------------------------------------------------------------------------
// Text helpers

// A JSON string literal of valid UTF-8 text: quotes, backslashes and control characters escaped.
// Text that goes into the line: valid UTF-8, then redacted.
std::string clean_text(std::string_view s) {
  std::string text = is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s);
  redact_in_place(text);
  return text;
}

void append_clean_string(std::string& out, std::string_view s) { append_json_string(out, clean_text(s)); }

// Redacts every text inside a nested value, member names of nested objects included (they are
// data, not names the system chose).
nlohmann::ordered_json cleaned(const nlohmann::ordered_json& value) {
  if (value.is_string()) return clean_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(cleaned(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[clean_text(it.key())] = cleaned(it.value());
    return out;
  }
  return value;
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    append_clean_string(out, value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    out += cleaned(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};
CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

void append_date(std::string& out, std::int64_t days) {
  const CivilDate d = civil_from_days(days);
  append_digits(out, d.year, 4);
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
}

// ---------------------------------------------------------------------------------------------
// Filter

std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    const std::string_view name = kNames[i];
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A module path: identifiers of ASCII letters, digits and underscores joined by "::".
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s.substr(i, 2) != "::") return false;
    i += 2;
  }
}

int level_rank(Level level) noexcept { return static_cast<int>(level) + 1; }

// ---------------------------------------------------------------------------------------------
// Installed log

struct Dispatch {
  LogFilter filter;
  RedactingFileWriter writer;
};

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

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

LogFilter LogFilter::from_env_value(std::optional<std::string_view> value) {
  LogFilter info;
  info.default_level_ = 3;
  if (!value || !is_valid_utf8(*value)) return info;
  LogFilter filter;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(part);
        if (!level) return info;
        filter.default_level_ = *level;
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !is_target(target)) return info;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) same->max_level = *level;
        else filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv("ZEPHALT_LOG");
  return from_env_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
      return level_rank(level) <= d.max_level;
  }
  return default_level_ && level_rank(level) <= *default_level_;
}

void append_log_timestamp(std::string& out, platform::SystemTime at) {
  const std::int64_t days = floor_div(at.seconds, kSecondsPerDay);
  const std::int64_t secs = at.seconds - days * kSecondsPerDay;
  append_date(out, days);
  out += 'T';
  append_digits(out, secs / 3600, 2);
  out += ':';
  append_digits(out, secs / 60 % 60, 2);
  out += ':';
  append_digits(out, secs % 60, 2);
  out += '.';
  append_digits(out, at.nanos / 1000, 6);
  out += 'Z';
}

std::string log_file_name(platform::SystemTime at) {
  std::string name = "zephalt.";
  append_date(name, floor_div(at.seconds, kSecondsPerDay));
  name += ".log";
  return name;
}

void format_record(std::string& out, platform::SystemTime at, Level level, std::string_view target,
                   std::string_view event, std::span<const Field> fields) {
  out += R"({"timestamp":")";
  append_log_timestamp(out, at);
  out += R"(","level":")";
  out += level_name(level);
  out += R"(","fields":{"event":)";
  append_clean_string(out, event);
  for (const Field& field : fields) {
    out += ',';
    append_json_string(out, is_valid_utf8(field.name) ? std::string(field.name) : to_valid_utf8(field.name));
    out += ':';
    append_value(out, field.value);
  }
  out += R"(},"target":)";
  append_json_string(out, is_valid_utf8(target) ? std::string(target) : to_valid_utf8(target));
  out += "}\n";
}

// ---------------------------------------------------------------------------------------------
// Queue

bool RecordQueue::try_push(std::string&& line) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  not_empty_.notify_one();
  return true;
}

std::uint64_t RecordQueue::dropped() const noexcept {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t RecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

bool RecordQueue::take(std::deque<std::string>& out) {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return false;
  out.swap(lines_);
  lock.unlock();
  room_.notify_all();
  return true;
}

void RecordQueue::mark_written(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    written_ += count;
  }
  progress_.notify_all();
}

void RecordQueue::request_stop(std::chrono::milliseconds room_wait) {
  {
    std::unique_lock lock(mutex_);
    room_.wait_for(lock, room_wait, [&] { return lines_.size() < capacity_; });
    closed_ = true;
  }
  not_empty_.notify_all();
}

bool RecordQueue::wait_written(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return progress_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

bool RecordQueue::try_push_nowait(std::string&& line) noexcept {
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  not_empty_.notify_one();
  return true;
}

bool RedactingFileWriter::try_write(std::string_view bytes) noexcept {
  try {
    return queue_->try_push_nowait(is_valid_utf8(bytes) ? std::string(bytes) : to_valid_utf8(bytes));
  } catch (...) {
    return false;
  }
}

std::size_t RedactingFileWriter::write(std::string_view bytes) noexcept {
  try {
    queue_->try_push(is_valid_utf8(bytes) ? std::string(bytes) : to_valid_utf8(bytes));
  } catch (...) {
    // Out of memory: the record is lost, the caller is not told.
  }
  return bytes.size();
}

// ---------------------------------------------------------------------------------------------
// Writer thread

namespace detail {

struct WriterThread {
  std::filesystem::path dir;
  std::shared_ptr<RecordQueue> queue;
  std::shared_ptr<Dispatch> dispatch;  // what this writer installed, for the release
  platform::File file;
  std::int64_t next_day_start = 0;
  std::thread thread;

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  void run();
};

}  // namespace detail

namespace {

// Deletes the oldest log files (by creation time) until fewer than `kMaxLogFiles` remain, so the
// file about to be opened makes at most that many. Other files of the folder are never touched.
void prune_log_files(const std::filesystem::path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries) return;
  struct Candidate {
    platform::SystemTime created;
    std::string name;
  };
  std::vector<Candidate> logs;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with("zephalt") || !entry.name.ends_with("log")) continue;
    auto created = platform::created_time(dir / entry.name);
    if (!created) continue;  // gone meanwhile
    logs.push_back({*created, entry.name});
  }
  if (logs.size() < kMaxLogFiles) return;
  std::sort(logs.begin(), logs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.created.seconds != b.created.seconds) return a.created.seconds < b.created.seconds;
    if (a.created.nanos != b.created.nanos) return a.created.nanos < b.created.nanos;
    return a.name < b.name;
  });
  const std::size_t excess = logs.size() - (kMaxLogFiles - 1);
  for (std::size_t i = 0; i < excess; ++i) (void)platform::remove_file(dir / logs[i].name);
}

platform::SysResult<platform::File> open_log_file(const std::filesystem::path& dir, platform::SystemTime now) {
  prune_log_files(dir);
  return platform::open_file(dir / log_file_name(now),
                             platform::OpenOptions{.read = false, .write = true, .create = true, .truncate = false, .append = true});
}

std::int64_t next_day_start_after(platform::SystemTime now) {
  return (floor_div(now.seconds, kSecondsPerDay) + 1) * kSecondsPerDay;
}

}  // namespace

void detail::WriterThread::run() {
  std::deque<std::string> batch;
  std::string pending;
  const auto write_pending = [&] {
    if (!pending.empty() && file.is_open()) (void)file.write_all(pending);  // a disk error loses these lines
    pending.clear();
  };
  while (queue->take(batch)) {
    const std::size_t count = batch.size();
    for (std::string& line : batch) {
      const platform::SystemTime now = platform::system_now();
      if (now.seconds >= next_day_start) {
        write_pending();
        if (auto next = open_log_file(dir, now)) file = std::move(*next);  // else keep the old file
        next_day_start = next_day_start_after(now);
      }
      pending += line;
    }
    batch.clear();
    write_pending();
    queue->mark_written(count);
  }
  {
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  file.close();
}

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
  if (confirmed) writer.thread.join();
  else writer.thread.detach();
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

    auto dispatch = std::make_shared<Dispatch>(Dispatch{LogFilter::from_environment(), RedactingFileWriter(writer->queue)});
    if (!install_dispatch(dispatch)) {
      stop_writer(*writer);
      return fail(ZepError(ErrorKind::Internal, "logging_init_failed", "Zephalt couldn't start logging.")
                      .with_cause(TextCause("a process-wide log has already been installed")));
    }
    writer->dispatch = std::move(dispatch);
    return LogWriterGuard(std::move(writer));
  }
};

Result<LogWriterGuard> init_logging(const std::filesystem::path& log_dir) { return init_logging(log_dir, LoggingOptions{}); }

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
    format_record(buffer, platform::system_now(), level, target, event, std::span<const Field>(fields.begin(), fields.size()));
    d->writer.write(buffer);
    buffer.clear();
  } catch (...) {
    // A record that cannot be formatted (out of memory) is lost.
  }
}

bool try_emit(Level level, std::string_view target, std::string_view event,
              std::initializer_list<Field> fields) noexcept {
  std::shared_ptr<Dispatch> d;
  {
    std::unique_lock lock(g_dispatch_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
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
