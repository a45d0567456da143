#include "zephalt/core/setup.hpp"

#include <cstdio>
#include <utility>

#include "zephalt/core/platform/host.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kHostTarget = "zephalt_desktop_lib";
constexpr std::string_view kThreadsTarget = "zephalt_threads::runtime";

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
  auto opened = open_database(config.database_path);
  if (!opened) {
    lock_file.close();
    return fail(std::move(opened).error());
  }
  Connection conn = std::move(*opened);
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

Result<std::shared_ptr<CoreRuntime>> CoreSetup::core_or_error() const {
  if (core) return core;
  if (startup_error) return fail(*startup_error);
  return fail(ZepError(ErrorKind::Internal, "core_unavailable", "Zephalt's runtime is not available."));
}

CoreSetup setup_app(std::string_view app_version, ReleaseChannel channel) {
  auto data_dir = resolve_data_dir();
  if (!data_dir) {
    CoreSetup setup;
    setup.startup_error = std::move(data_dir).error();
    if (auto fallback = platform::private_fallback_dir(); fallback) setup.data_dir = std::move(*fallback);
    return setup;
  }
  return setup_app_in(*data_dir, app_version, channel);
}

CoreSetup setup_app_in(const std::filesystem::path& data_dir, std::string_view app_version, ReleaseChannel channel) {
  CoreSetup setup;
  setup.data_dir = data_dir;
  if (auto made = create_data_dir(data_dir); !made) {
    setup.startup_error = std::move(made).error();
    return setup;
  }
  if (auto logging = log::init_logging(data_dir / "logs"); logging) {
    setup.log = std::move(*logging);
  } else {
    const std::string line = "Zephalt logging unavailable: " + logging.error().full_text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  auto started = start_core(data_dir, app_version, channel);
  if (!started) {
    log::error(kHostTarget, "app.startup_failed",
               {{"error_code", started.error().code()}, {"error", started.error().full_text()}});
    setup.startup_error = std::move(started).error();
    return setup;
  }
  setup.core = std::move(*started);
  return setup;
}

void handle_exit(CoreSetup& setup, ThreadRuntime* threads, std::span<const std::string> live_thread_ids) {
  if (threads != nullptr) {
    for (const std::string& thread_id : live_thread_ids) {
      if (auto stopped = threads->stop(thread_id, kThreadStopReasonAppClosed); !stopped) {
        log::warn(kThreadsTarget, "thread.shutdown_failed",
                  {{"thread_id", thread_id}, {"error", stopped.error().full_text()}});
      }
    }
  }
  if (setup.core) setup.core->shutdown();
  if (setup.log) {
    std::optional<log::LogWriterGuard> guard = std::move(setup.log);
    setup.log.reset();
    guard->release();
  }
}

}  // namespace zephalt::core
