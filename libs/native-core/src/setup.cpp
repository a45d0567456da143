#include "zephalt/core/setup.hpp"

#include <utility>

#include "zephalt/base/platform/host.hpp"

namespace zephalt::core {
namespace {

ZepError data_dir_unavailable(std::string message) {
  return ZepError(ErrorKind::Filesystem, "data_dir_unavailable", std::move(message));
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir() {
  auto base = platform::user_data_dir();
  if (!base) {
    return fail(data_dir_unavailable("Zephalt couldn't locate its data folder.").with_cause(std::move(base).error()));
  }
  return *base / kAppIdentifier;
}

Status create_data_dir(const std::filesystem::path& data_dir) {
  if (auto made = platform::create_dir_all(data_dir); !made) {
    return fail(data_dir_unavailable("Zephalt couldn't open its data folder.").with_cause(std::move(made).error()));
  }
  return {};
}

Result<std::shared_ptr<CoreRuntime>> start_core(const std::filesystem::path& data_dir, std::string_view app_version,
                                                ReleaseChannel channel) {
  auto locked = platform::lock_instance_file(data_dir / kLockFileName);
  if (!locked) {
    return fail(data_dir_unavailable("Zephalt couldn't open its data folder.").with_cause(std::move(locked).error()));
  }
  if (locked->attempt == platform::LockAttempt::HeldElsewhere) {
    return fail(ZepError(ErrorKind::Internal, "already_running",
                         "Zephalt is already running with this data folder. Switch to the open Zephalt window."));
  }
  platform::File lock_file = std::move(locked->file);
  CoreConfig config = CoreConfig::for_data_dir(data_dir, std::string(app_version), channel);

  // On every failure below the lock file is closed before the connection, and the connection
  // (a local) goes with the return.
  // A write-ahead log left beside the file is replayed into it at the first read. It may not be
  // the file's own (one left by a process killed just after a copy was renamed over its file), and
  // a damaged result is then found wherever it lies, not by whichever read meets it first.
  const bool replays_log = has_log_to_replay(config.database_path);
  auto opened = open_database(config.database_path);
  if (!opened) {
    lock_file.close();
    return fail(std::move(opened).error());
  }
  Connection conn = std::move(*opened);
  if (replays_log) {
    if (auto intact = check_intact(conn); !intact) {
      lock_file.close();
      return fail(std::move(intact).error());
    }
  }
  auto report = run_migrations(conn, config.backup_dir);
  if (!report) {
    lock_file.close();
    return fail(std::move(report).error());
  }
  if (auto wal = set_wal_journal(conn); !wal) {
    lock_file.close();
    return fail(std::move(wal).error());
  }
  return CoreRuntime::start(std::move(config), std::move(conn), std::move(lock_file), *report);
}

}  // namespace zephalt::core
