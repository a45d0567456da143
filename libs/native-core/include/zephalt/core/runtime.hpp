#pragma once
// The core runtime: the shared state every command and service works on (the one database
// connection behind its lock, the event bus, the registry of live terminals, the detected shells,
// the data-folder paths, the version and channel, and the moment the core started).
//
// The host builds it once with CoreRuntime::start after opening and migrating the database; the
// start repairs what an unclean end of the previous run left behind and records the start. When
// the event loop ends the host calls shutdown once. A runtime is released only when its start
// fails after it was assembled (at a normal exit the process ends while the host still holds it);
// the release order is: the lock file, the connection, the bus subscribers, the configuration,
// the terminal registry (which stops every session still in it), the shell list.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/base/platform/fs.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/core/terminals.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/pty/shells.hpp"

namespace zephalt::core {

struct CoreConfig {
  std::filesystem::path data_dir;
  std::filesystem::path database_path;  // "zephalt.db" in the data folder
  std::filesystem::path log_dir;        // "logs" in the data folder
  std::filesystem::path backup_dir;     // "backups" in the data folder
  std::string app_version;
  ReleaseChannel channel = ReleaseChannel::Beta;

  // The configuration of a data folder: its "zephalt.db", "logs" and "backups".
  [[nodiscard]] static CoreConfig for_data_dir(const std::filesystem::path& data_dir, std::string app_version,
                                               ReleaseChannel channel);
};

// The connection with the runtime's connection lock held; the lock is released with the value.
class DbLock {
 public:
  DbLock(std::mutex& mutex, Connection& conn) : lock_(mutex), conn_(&conn) {}
  [[nodiscard]] Connection& operator*() const noexcept { return *conn_; }
  [[nodiscard]] Connection* operator->() const noexcept { return conn_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

class CoreRuntime {
  struct Private {};

 public:
  // Starts the core on an open, migrated connection in write-ahead-log mode, with the data
  // folder's lock file held. Takes over the connection and the lock file: on failure both are
  // closed (the lock file first) before the error comes back, so the data folder is unlocked.
  [[nodiscard]] static Result<std::shared_ptr<CoreRuntime>> start(CoreConfig config, Connection conn,
                                                                  platform::File lock_file,
                                                                  const MigrationReport& report);
  // The same with the shells found through the given lookup (tests).
  [[nodiscard]] static Result<std::shared_ptr<CoreRuntime>> start(CoreConfig config, Connection conn,
                                                                  platform::File lock_file,
                                                                  const MigrationReport& report,
                                                                  const pty::ShellLookup& shell_lookup);

  // Records the end of every live terminal and of the run, stops the shells and checkpoints the
  // database, unless its connection stopped writing (asked once more here: see
  // Connection::check_moved). Never fails; only the first call does anything.
  void shutdown();

  // Takes the connection lock; hold it for any database work, publishing included.
  [[nodiscard]] DbLock lock_db() { return DbLock(db_mutex_, db_); }

  [[nodiscard]] const CoreConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::string& started_at() const noexcept { return started_at_; }
  [[nodiscard]] std::chrono::steady_clock::time_point started() const noexcept { return started_; }
  // Whole milliseconds since the start on the monotonic clock (saturating).
  [[nodiscard]] std::uint64_t uptime_ms() const noexcept;
  // True once the connection found its database file damaged, or moved, replaced or deleted under
  // it; it then writes nothing more (see connection_damaged). Needs no lock.
  [[nodiscard]] bool database_damaged() const noexcept { return connection_damaged(db_handle_); }
  // Then, the error every write answers: what start-up gives for such a file. Needs no lock.
  [[nodiscard]] std::optional<ZepError> database_failure() const { return connection_stop_error(db_handle_); }
  // For a watcher of an idle core: asks whether the database file was moved away, so that
  // database_damaged() turns true without waiting for the next write. Never waits for the
  // connection: while another holds it (its own commits ask), nothing is asked; answers
  // database_damaged().
  [[nodiscard]] bool check_database_moved();
  [[nodiscard]] const std::vector<pty::ShellInfo>& shells() const noexcept { return shells_; }
  [[nodiscard]] std::int64_t latest_schema_version() const noexcept { return latest_schema_version_; }
  [[nodiscard]] events::EventBus& events() noexcept { return events_; }
  [[nodiscard]] TerminalRegistry& terminals() noexcept { return terminals_; }
  [[nodiscard]] bool shutdown_done() const noexcept { return shutdown_done_.load(); }
  [[nodiscard]] std::weak_ptr<CoreRuntime> weak_handle() noexcept { return self_; }

  CoreRuntime(Private, CoreConfig config, std::vector<pty::ShellInfo> shells, Connection conn,
              platform::File lock_file);
  ~CoreRuntime() = default;
  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;

 private:
  // Declared in the reverse of the release order: members are destroyed last-declared first.
  std::vector<pty::ShellInfo> shells_;
  TerminalRegistry terminals_;
  std::atomic<bool> shutdown_done_{false};
  std::int64_t latest_schema_version_ = 0;
  CoreConfig config_;
  std::string started_at_;
  std::chrono::steady_clock::time_point started_;
  events::EventBus events_;
  std::mutex db_mutex_;
  Connection db_;
  // The connection's handle, fixed for the runtime's life, for looking up damage without the lock.
  sqlite3* db_handle_ = nullptr;
  platform::File lock_file_;
  std::weak_ptr<CoreRuntime> self_;
};

// Single events recorded outside any explicit transaction.
struct EventLog {
  // Appends the event in its own autocommit statement under the connection lock and publishes it;
  // on failure nothing is published and the error is returned unchanged (not logged).
  [[nodiscard]] static Result<events::EventEnvelope> record(CoreRuntime& core, events::NewEvent event);
  // A page of the log under the connection lock, newest first (EventStore::recent).
  [[nodiscard]] static Result<std::vector<events::EventEnvelope>> recent(CoreRuntime& core, std::uint32_t limit,
                                                                         std::optional<std::int64_t> before_seq);
};

}  // namespace zephalt::core
