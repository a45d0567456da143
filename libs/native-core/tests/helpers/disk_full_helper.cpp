// Test helper: writes on a disk that fills, made by a file size limit on this process (writes
// past it are cut short, then refused with EFBIG), then frees the space by lifting the limit.
//   disk_full_helper log <log folder> <limit in bytes>
//     logs 300 records of various lengths, waits until the writer took them, lifts the limit and
//     logs one record with the event "after.space.freed".
//   disk_full_helper db <database file> <limit in bytes>
//     in write-ahead-log mode, inserts rows until an insert fails and prints "failed <code> <retryable>", lifts the
//     limit and prints "inserted" when one more insert passes.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "zephalt/base/log.hpp"
#include "zephalt/core/db.hpp"

using namespace zephalt::core;

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

bool set_file_size_limit(rlim_t limit) {
  rlimit current{};
  if (::getrlimit(RLIMIT_FSIZE, &current) != 0) return false;
  current.rlim_cur = limit == RLIM_INFINITY ? current.rlim_max : limit;
  return ::setrlimit(RLIMIT_FSIZE, &current) == 0;
}

int fill_log(const char* folder) {
  ::setenv("ZEPHALT_LOG", "info", 1);
  auto guard = log::init_logging(folder);
  if (!guard) return 3;
  for (int i = 0; i < 300; ++i) {
    log::info("zephalt_core::db", "filling",
              {{"i", i}, {"padding", std::string(static_cast<std::size_t>(i % 97), 'p')}});
  }
  if (!log::flush_for_testing()) return 4;
  if (!set_file_size_limit(RLIM_INFINITY)) return 5;
  log::info("zephalt_core::db", "after.space.freed");
  guard->release();
  return 0;
}

int fill_database(const char* path) {
  auto conn = open_database(path);
  if (!conn) {
    say("failed " + std::string(conn.error().code()) + " open");
    return 0;
  }
  // As the application runs it: the writes go to the write-ahead log.
  if (!conn->execute_batch("CREATE TABLE t (note TEXT) STRICT") || !set_wal_journal(*conn)) return 3;
  const std::string note(3000, 'n');
  for (int i = 0; i < 100000; ++i) {
    auto inserted = conn->execute("INSERT INTO t (note) VALUES (?1)", {note});
    if (!inserted) {
      say("failed " + std::string(inserted.error().code()) +
          (inserted.error().is_retryable() ? " retryable" : " final"));
      if (!set_file_size_limit(RLIM_INFINITY)) return 5;
      if (conn->execute("INSERT INTO t (note) VALUES (?1)", {note})) say("inserted");
      return 0;
    }
  }
  return 4;  // the limit never came
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Past the limit the system refuses the write instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  if (!set_file_size_limit(std::stoull(argv[3]))) return 5;
  const std::string_view mode = argv[1];
  if (mode == "log") return fill_log(argv[2]);
  if (mode == "db") return fill_database(argv[2]);
  return 2;
}
