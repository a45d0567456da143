/*
 * Takes the core from a migrated database to a running state and back down. The start first reads
 * what the last session left behind and closes its open terminal runs, then assembles the shared
 * runtime object, then records the start's own events. Those events go through the event log,
 * which appends to the store and publishes on the bus under one hold of the database lock.
 * Shutdown does its work once: it closes the open terminal rows, stops the sessions, records the
 * stop and ends with a checkpoint.
 */
#include "zephalt/core/runtime.hpp"

#include <limits>
#include <utility>

#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/app_info.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/events/store.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kRuntimeLogTarget = "zephalt_core::runtime";
constexpr std::string_view kWorkspacesTarget = "zephalt_core::workspaces";

// The newer of the two lifecycle events tells how the last session ended: an 'app.started' with no
// later 'app.stopped' means that its stop was not recorded.
constexpr std::string_view kLastLifecycleSql =
    "SELECT type FROM events WHERE type IN ('app.started', 'app.stopped') ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kLastEventTimeSql = "SELECT occurred_at FROM events ORDER BY seq DESC LIMIT 1";

events::NewEvent core_event(events::EventPayload payload) {
  return events::NewEvent{events::EventCorrelation{}, std::move(payload), events::EventSource::Core};
}

// Takes the maximum instead of the last entry, so the order of the list doesn't matter: versions
// 1, 3, 2 give 3, and an empty list gives 0.
std::int64_t builtin_latest_version() {
  std::int64_t latest = 0;
  for (const Migration& migration : builtin_migrations()) latest = std::max(latest, migration.version);
  return latest;
}

// What the start learns before the runtime is assembled (steps 1 to 5).
struct Preflight {
  // The time of the newest event of any type, thus the last sign of life of the interrupted
  // session; empty after an orderly stop or on a database without lifecycle events.
  std::optional<std::string> interrupted_at;
  bool first_run = false;
};

// Must run before the start records its own events, because AppStarted would then be the newest
// lifecycle event and each start would look interrupted.
Result<Preflight> preflight(Connection& conn, const CoreConfig& config) {
  Preflight result;
  auto last = ZEP_TRY(conn.query_optional(kLastLifecycleSql, {}, [](const Row& row) { return row.text(0); }));
  // An empty optional compares unequal to the text, so a database without lifecycle events does
  // not count as interrupted.
  if (last == "app.started") {
    result.interrupted_at =
        ZEP_TRY(conn.query_optional(kLastEventTimeSql, {}, [](const Row& row) { return row.text(0); }));
  }
  // Written only when absent, so the value stays that of the first start, while the version below
  // is overwritten at each start.
  auto first_run_at = ZEP_TRY(app_meta_get(conn, kMetaFirstRunAt));
  if (!first_run_at) {
    ZEP_TRY(app_meta_set(conn, kMetaFirstRunAt, now_timestamp()));
    result.first_run = true;
  }
  ZEP_TRY(app_meta_set(conn, kMetaLastVersion, config.app_version));
  // This runtime has started no shell yet, so a run that is still open here belongs to an earlier
  // session.
  const std::int64_t stale = ZEP_TRY(close_stale_terminals(conn));
  if (stale > 0) log::info(kRuntimeLogTarget, "terminal.recovered_after_crash", {{"count", stale}});
  return result;
}

}  // namespace

CoreConfig CoreConfig::for_data_dir(const std::filesystem::path& data_dir, std::string app_version,
                                    ReleaseChannel channel) {
  return CoreConfig{data_dir, data_dir / "zephalt.db", data_dir / "logs", data_dir / "backups", std::move(app_version),
                    channel};
}

// db_handle_ is read from db_ after the connection has moved in, which relies on db_ being
// declared before it: members are initialised in declaration order, not in the order of this list.
CoreRuntime::CoreRuntime(Private, CoreConfig config, std::vector<pty::ShellInfo> shells, Connection conn,
                         platform::File lock_file)
    : shells_(std::move(shells)),
      latest_schema_version_(builtin_latest_version()),
      config_(std::move(config)),
      started_at_(now_timestamp()),
      started_(std::chrono::steady_clock::now()),
      db_(std::move(conn)),
      db_handle_(db_.raw()),
      lock_file_(std::move(lock_file)) {}

Result<std::shared_ptr<CoreRuntime>> CoreRuntime::start(CoreConfig config, Connection conn, platform::File lock_file,
                                                        const MigrationReport& report) {
  return start(std::move(config), std::move(conn), std::move(lock_file), report, pty::ShellLookup::system());
}

Result<std::shared_ptr<CoreRuntime>> CoreRuntime::start(CoreConfig config, Connection conn, platform::File lock_file,
                                                        const MigrationReport& report,
                                                        const pty::ShellLookup& shell_lookup) {
  // Works on conn and config by reference, so it has to come before both are moved into the
  // runtime.
  auto checked = preflight(conn, config);
  if (!checked) {
    lock_file.close();  // the data folder is released first
    conn.close();
    return fail(std::move(checked).error());
  }

  std::vector<pty::ShellInfo> shells = pty::detect_shells(shell_lookup);
  log::info(kRuntimeLogTarget, "terminal.shells_detected", {{"count", shells.size()}});

  auto core = std::make_shared<CoreRuntime>(Private{}, std::move(config), std::move(shells), std::move(conn),
                                            std::move(lock_file));
  // No shared pointer to the object exists until make_shared returns, so the constructor can't set
  // this.
  core->self_ = core;

  // From here a failure discards the assembled runtime, which releases the lock file first.
  if (report.to_version > report.from_version) {
    // A start that migrated nothing records no event here. Going from 3 to 5 gives one event with
    // both numbers, not one per step.
    ZEP_TRY(EventLog::record(*core, core_event(events::DatabaseMigrated{report.from_version, report.to_version,
                                                                        report.backup.has_value()})));
  }
  if (checked->interrupted_at) {
    log::warn(kRuntimeLogTarget, "app.previous_session_interrupted", {{"last_event_at", *checked->interrupted_at}});
    ZEP_TRY(EventLog::record(*core, core_event(events::PreviousSessionInterrupted{*checked->interrupted_at})));
  }
  // AppStarted comes last of the start's events: a start that fails on an earlier one leaves the
  // newest lifecycle event as it was for the next preflight.
  const AppInfo info = AppInfo::current(core->config_.app_version, core->config_.channel);
  ZEP_TRY(
      EventLog::record(*core, core_event(events::AppStarted{info.version, info.channel, info.platform, info.arch})));
  log::info(kRuntimeLogTarget, "app.started", {{"version", info.version}, {"first_run", checked->first_run}});
  return core;
}

// Does not wait for the lock. False can therefore also mean that someone else is using the
// connection and nothing was checked, so a caller should ask again later.
bool CoreRuntime::check_database_moved() {
  if (database_damaged()) return true;
  std::unique_lock lock(db_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return db_.check_moved();
}

// Measured on the steady clock, so a change of the system time has no effect; fractions are cut
// off, and 2500.9 ms gives 2500.
std::uint64_t CoreRuntime::uptime_ms() const noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (millis < 0) return 0;
  return static_cast<std::uint64_t>(millis);  // a steady clock's range stays far below the u64 limit
}

void CoreRuntime::shutdown() {
  // The first caller does the work; a later or concurrent one returns at once, possibly before
  // that work is finished.
  if (shutdown_done_.exchange(true)) return;
  terminals_.begin_shutdown();

  {
    // The scope gives the lock back before the sessions are stopped and before EventLog::record
    // takes it for itself. A failure is logged and the shutdown goes on.
    DbLock db = lock_db();
    auto closed = close_stale_terminals(*db);
    if (!closed) {
      log::error(kWorkspacesTarget, "terminal.shutdown_record_failed", {{"error", closed.error().full_text()}});
    } else if (*closed > 0) {
      log::info(kWorkspacesTarget, "terminal.stopped_on_exit", {{"count", *closed}});
    }
  }

  for (const SessionHandle& session : terminals_.drain()) {
    if (session) session->stop();
  }

  const std::uint64_t uptime = uptime_ms();
  // This event is what lets the next preflight see an orderly end; if it can't be recorded, the
  // next start reports this session as interrupted.
  if (auto recorded = EventLog::record(*this, core_event(events::AppStopped{uptime})); recorded) {
    log::info(kRuntimeLogTarget, "app.stopped", {{"uptime_ms", uptime}});
  } else {
    log::error(kRuntimeLogTarget, "app.stop_record_failed", {{"error", recorded.error().full_text()}});
  }

  DbLock db = lock_db();
  // A connection that stopped writing checkpoints nothing; asking whether the file moved also
  // takes the log and index of a file moved only now away from the path, as the process ends
  // without closing the connection.
  if (db->check_moved()) return;
  // The cause, where there is one, is logged in place of the error's general message.
  if (auto checked = checkpoint(*db); !checked) {
    const ErrorCause* cause = checked.error().cause();
    log::warn(kRuntimeLogTarget, "database.checkpoint_failed",
              {{"error", cause != nullptr ? cause->display() : checked.error().message()}});
  }
}

// Publishing under the same lock as the append keeps the order on the bus equal to the order in
// the store. A failed append returns before anything is published.
Result<events::EventEnvelope> EventLog::record(CoreRuntime& core, events::NewEvent event) {
  DbLock db = core.lock_db();
  auto envelope = ZEP_TRY(events::EventStore::append(*db, std::move(event)));
  core.events().publish(envelope);
  return envelope;
}

Result<std::vector<events::EventEnvelope>> EventLog::recent(CoreRuntime& core, std::uint32_t limit,
                                                            std::optional<std::int64_t> before_seq) {
  DbLock db = core.lock_db();
  return events::EventStore::recent(*db, limit, before_seq);
}

}  // namespace zephalt::core
