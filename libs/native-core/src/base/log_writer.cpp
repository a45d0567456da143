// The log's writer: the bounded queue of formatted lines and the thread that appends them to the
// day's file, rolling to a new file at UTC midnight and pruning the oldest.

#include "log_writer.hpp"

#include <algorithm>

#include "zephalt/base/platform/fs.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::core::log {

// ---------------------------------------------------------------------------------------------
// Queue

bool RecordQueue::push_locked(std::unique_lock<std::mutex>& lock, std::string&& line) noexcept {
  if (closed_ || lines_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  lines_.push_back(std::move(line));
  ++accepted_;
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

bool RecordQueue::try_push(std::string&& line) noexcept {
  std::unique_lock lock(mutex_);
  return push_locked(lock, std::move(line));
}

bool RecordQueue::try_push_nowait(std::string&& line) noexcept {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!try_lock_bounded(lock)) return false;
  return push_locked(lock, std::move(line));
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

}  // namespace

platform::SysResult<platform::File> open_log_file(const std::filesystem::path& dir, platform::SystemTime now) {
  prune_log_files(dir);
  return platform::open_file(
      dir / log_file_name(now),
      platform::OpenOptions{.read = false, .write = true, .create = true, .truncate = false, .append = true});
}

std::int64_t next_day_start_after(platform::SystemTime now) {
  namespace chr = std::chrono;
  const auto day = chr::floor<chr::days>(chr::sys_seconds(chr::seconds(now.seconds)));
  return chr::sys_seconds(day + chr::days(1)).time_since_epoch().count();
}

void detail::WriterThread::run() {
  std::deque<std::string> batch;
  std::string pending;
  const auto write_pending = [&] {
    // A full disk loses the lines it has no room for, never part of one.
    if (!pending.empty() && file.is_open()) (void)file.append_whole_lines(pending);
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
}  // namespace zephalt::core::log
