#pragma once
// What the log's set-up shares with its writer thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/fs.hpp"

namespace zephalt::core::log {

struct Dispatch {
  LogFilter filter;
  RedactingFileWriter writer;
};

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

// Opens (creating) the log file of the day of `now` in `dir`, pruning the oldest files first.
platform::SysResult<platform::File> open_log_file(const std::filesystem::path& dir, platform::SystemTime now);
// The first second of the UTC day after `now`.
std::int64_t next_day_start_after(platform::SystemTime now);

}  // namespace zephalt::core::log
