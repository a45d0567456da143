#include "zephalt/core/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/core_harness.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/core/workspaces.hpp"

using namespace zephalt::core;
using namespace zephalt::testing;

namespace {

std::optional<std::string> meta(CoreRuntime& core, std::string_view key) {
  DbLock db = core.lock_db();
  return app_meta_get(*db, key).value();
}

// Raw access to the database file while no core holds it.
Connection raw_connection(const std::filesystem::path& data_dir) {
  return open_database(data_dir / "zephalt.db").value();
}

}  // namespace

// Every start records its events in a fixed order, repairs an unclean end and keeps the metadata.
TEST(CoreStart, SequenceTable) {
  TempDir logs;
  LogCapture log(logs.path());
  for (const auto& [line_no, cols] : read_table("core_start_cases.tsv")) {
    ASSERT_EQ(cols.size(), 5u) << "line " << line_no;
    SCOPED_TRACE("core_start_cases.tsv line " + std::to_string(line_no) + ": " + cols[0]);
    const std::string previous = cols[1];
    TempDir data;
    std::optional<std::string> first_run_at;
    std::string last_event_before;
    std::vector<std::string> open_terminals;

    if (previous != "none") {
      auto core = start_test_core(data.path()).value();
      first_run_at = meta(*core, kMetaFirstRunAt);
      TempDir folder;
      std::filesystem::create_directory(folder / "proj");
      ASSERT_TRUE(open_workspace(*core, folder / "proj"));
      if (previous == "crash with terminals") {
        DbLock db = core->lock_db();
        auto a = seed_terminal(*db, folder / "other");
        auto b = seed_terminal(*db, folder / "other", a.workspace_id);
        auto ended = seed_terminal(*db, folder / "other", a.workspace_id);
        ASSERT_TRUE(
            db->execute("UPDATE terminals SET ended_at = started_at, end_reason = 'exited', exit_code = 0 "
                        "WHERE id = ?1",
                        {ended.terminal_id}));
        open_terminals = {a.terminal_id, b.terminal_id};
      }
      {
        DbLock db = core->lock_db();
        ASSERT_TRUE(app_meta_set(*db, kMetaLastVersion, "0.0.1-old"));
        last_event_before =
            db->query_one("SELECT occurred_at FROM events ORDER BY seq DESC LIMIT 1", {}, [](const Row& r) {
                return r.text(0);
              }).value();
      }
      if (previous == "clean") core->shutdown();
      // A crash is a runtime that goes away without its shutdown.
    }
    std::int64_t seq_before = 0;
    if (previous != "none") {
      auto conn = raw_connection(data.path());
      auto events = all_events(conn);
      seq_before = events.empty() ? 0 : events.back().seq;
    }
    const std::size_t records_before = log.records().size();

    auto core = start_test_core(data.path());
    ASSERT_TRUE(core) << core.error().full_text();

    std::vector<StoredEvent> recorded;
    for (auto& event : all_events(**core)) {
      if (event.seq > seq_before) recorded.push_back(event);
    }
    EXPECT_EQ(event_types(recorded), split_fields(cols[2], ","));
    for (const auto& event : recorded) {
      if (event.type == "database.migrated") {
        EXPECT_EQ(event.payload["fromVersion"], 0);
        EXPECT_EQ(event.payload["toVersion"], (*core)->latest_schema_version());
        EXPECT_EQ(event.payload["backupCreated"], false);
      }
      if (event.type == "app.previous_session_interrupted") {
        EXPECT_EQ(event.payload["lastEventAt"], last_event_before) << "the previous run's very last event";
      }
      if (event.type == "app.started") {
        EXPECT_EQ(event.payload["version"], "1.4.2-test");
        EXPECT_EQ(event.payload["channel"], "beta");
        EXPECT_EQ(event.payload["platform"], "linux");
        EXPECT_EQ(event.payload["arch"], platform::machine_arch());
      }
    }

    auto records = log.records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records_before));
    auto find = [&](std::string_view name) -> std::optional<nlohmann::json> {
      for (auto& r : records)
        if (r["fields"]["event"] == name) return r;
      return std::nullopt;
    };
    auto started = find("app.started");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["fields"]["first_run"], cols[3] == "true");
    EXPECT_EQ((*started)["fields"]["version"], "1.4.2-test");
    ASSERT_TRUE(find("terminal.shells_detected"));
    const int recovered = std::stoi(cols[4]);
    auto recovered_record = find("terminal.recovered_after_crash");
    if (recovered == 0) {
      EXPECT_FALSE(recovered_record);
    } else {
      ASSERT_TRUE(recovered_record);
      EXPECT_EQ((*recovered_record)["fields"]["count"], recovered);
    }
    EXPECT_EQ(find("app.previous_session_interrupted").has_value(), previous.starts_with("crash"));

    if (first_run_at) {
      EXPECT_EQ(meta(**core, kMetaFirstRunAt), first_run_at) << "first_run_at never changes";
    }
    EXPECT_TRUE(meta(**core, kMetaFirstRunAt).has_value());
    EXPECT_EQ(meta(**core, kMetaLastVersion), "1.4.2-test") << "last_version rewritten on every start";

    for (const auto& id : open_terminals) {
      DbLock db = (*core)->lock_db();
      auto record = get_terminal(*db, (*core)->terminals(), id).value();
      EXPECT_EQ(record.status, TerminalStatus::EndedByApp);
      EXPECT_TRUE(record.ended_at.has_value());
      EXPECT_EQ(record.exit_code, std::nullopt);
      EXPECT_EQ(
          db->query_one("SELECT end_reason FROM terminals WHERE id = ?1", {id}, [](const Row& r) { return r.text(0); })
              .value(),
          "app_closed");
    }
  }
}

// A failing "app.started" fails the start, releases the data folder and keeps earlier events.
TEST(CoreStart, FailureAtAppStartedReleasesTheLock) {
  TempDir data;
  {
    auto core = start_test_core(data.path()).value();  // ends without shutdown: a crash
  }
  {
    auto conn = raw_connection(data.path());
    ASSERT_TRUE(
        conn.execute_batch("CREATE TRIGGER refuse_start BEFORE INSERT ON events WHEN NEW.type = 'app.started' "
                           "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;"));
  }
  auto failed = start_test_core(data.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "database_error");

  auto lock = platform::lock_instance_file(data / "zephalt.lock").value();
  EXPECT_EQ(lock.attempt, platform::LockAttempt::Locked) << "a failed start leaves the data folder unlocked";
  lock.file.close();

  auto conn = raw_connection(data.path());
  auto types = event_types(all_events(conn));
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.back(), "app.previous_session_interrupted") << "events recorded before the failure stay";
}

TEST(CoreStart, SecondInstanceIsRefusedAndShellsDoNotInheritTheLock) {
  TempDir data;
  TempDir folder;
  auto core = start_test_core(data.path()).value();
  auto second = start_core(data.path(), "1.4.2-test", ReleaseChannel::Beta);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "already_running");
  EXPECT_EQ(second.error().category(), ErrorKind::Internal);
  EXPECT_EQ(second.error().message(),
            "Zephalt is already running with this data folder. Switch to the open Zephalt window.");

  // A shell started by the core holds no descriptor of the lock file.
  const std::string marker = "zephalt-lock-probe-" + std::to_string(::getpid());
  SessionHandle session;
  SeededTerminal seeded;
  {
    DbLock db = core->lock_db();
    seeded = seed_terminal(*db, folder.path());
    auto tx = Transaction::begin(*db).value();
    auto started = start_terminal_session(*core, *db, seeded.terminal_id, seeded.workspace_id, folder.path(),
                                          script_shell("sleep 600 # " + marker), 80, 24);
    ASSERT_TRUE(started) << started.error().full_text();
    ASSERT_TRUE(tx.commit());
    session = started->session;
  }
  ASSERT_TRUE(eventually([&] { return !processes_with_marker(marker).empty(); }));
  const auto lock_path = std::filesystem::canonical(data / "zephalt.lock");
  for (int pid : processes_with_marker(marker)) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), link_ec), lock_path) << "pid " << pid;
    }
  }
  session->stop();
  EXPECT_TRUE(eventually([&] { return end_recorded(*core, seeded.terminal_id); }));
}

TEST(CoreStart, NoShellsFoundStartsWithAnEmptyList) {
  TempDir data, logs;
  LogCapture log(logs.path());
  ASSERT_TRUE(create_data_dir(data.path()));
  auto conn = open_database(data / "zephalt.db").value();
  auto report = run_migrations(conn, data / "backups").value();
  auto lock = platform::lock_instance_file(data / "zephalt.lock").value();
  auto core = CoreRuntime::start(CoreConfig::for_data_dir(data.path(), "1.0.0", ReleaseChannel::Beta), std::move(conn),
                                 std::move(lock.file), report, no_shells_lookup());
  ASSERT_TRUE(core);
  EXPECT_TRUE((*core)->shells().empty());
  auto counted = log.named("terminal.shells_detected");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["fields"]["count"], 0);
  EXPECT_FALSE(terminals::pick_shell((*core)->shells(), std::nullopt));
}

// Shutdown: once, running terminals recorded as ended by the app before their shells stop (their
// exit handlers then record nothing), "app.stopped" with the uptime, and the log checkpointed.
TEST(CoreShutdown, RunsOnceRecordsTheEndAndCheckpoints) {
  TempDir data, folder, logs;
  LogCapture log(logs.path());
  auto core = start_test_core(data.path()).value();
  std::string terminal_id;
  SessionHandle session;
  SeededTerminal seeded;
  {
    DbLock db = core->lock_db();
    seeded = seed_terminal(*db, folder.path());
    terminal_id = seeded.terminal_id;
    auto tx = Transaction::begin(*db).value();
    auto started = start_terminal_session(*core, *db, terminal_id, seeded.workspace_id, folder.path(),
                                          script_shell("sleep 600"), 80, 24);
    ASSERT_TRUE(started);
    ASSERT_TRUE(tx.commit());
    core->terminals().insert(terminal_id, started->generation, started->session);
    session = started->session;
  }
  core->shutdown();
  core->shutdown();
  ASSERT_TRUE(eventually([&] { return session->exit_state().exited; }));
  EXPECT_TRUE(session->exit_state().killed);

  auto types = event_types(all_events(*core));
  EXPECT_EQ(std::count(types.begin(), types.end(), "app.stopped"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "shell.failed"), 0) << "exits after the flag record nothing";
  EXPECT_EQ(types.back(), "app.stopped");
  auto stopped = all_events(*core).back();
  EXPECT_TRUE(stopped.payload["uptimeMs"].is_number_unsigned());
  {
    DbLock db = core->lock_db();
    EXPECT_EQ(db->query_one("SELECT end_reason FROM terminals WHERE id = ?1", {terminal_id},
                            [](const Row& r) { return r.text(0); })
                  .value(),
              "app_closed");
  }
  EXPECT_EQ(core->terminals().get(terminal_id), nullptr) << "sessions drained";
  struct stat wal {};
  ASSERT_EQ(::stat((data / "zephalt.db-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_size, 0) << "checkpoint truncates the write-ahead log";

  EXPECT_EQ(log.named("terminal.stopped_on_exit").at(0)["fields"]["count"], 1);
  EXPECT_EQ(log.named("terminal.stopped_on_exit").at(0)["target"], "zephalt_core::workspaces");
  EXPECT_EQ(log.named("app.stopped").size(), 1u);
  EXPECT_TRUE(terminal_records(log.records(), "terminal.exited", terminal_id).empty())
      << "an exit after the flag logs nothing";
}

TEST(EventLog, FailedInsertPublishesNothing) {
  TempDir data;
  auto core = start_test_core(data.path()).value();
  int published = 0;
  BusSubscription counting(core->events(), [&](const events::EventEnvelope&) {
    ++published;
    return true;
  });
  {
    DbLock db = core->lock_db();
    ASSERT_TRUE(
        db->execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'app.stopped' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto failed = EventLog::record(*core, events::NewEvent{{}, events::AppStopped{5}, events::EventSource::Core});
  ASSERT_FALSE(failed);
  EXPECT_EQ(published, 0);
  auto recorded = EventLog::record(*core, events::NewEvent{{}, events::PreviousSessionInterrupted{"t"}, {}});
  ASSERT_TRUE(recorded);
  EXPECT_EQ(published, 1);
}

// A sync or restore tool renames a copy over the database file while a thread writes events: the
// commit that finds it answers database_error, and so does every write after it; nothing reaches
// the copy.
TEST(EventLog, ACopyRenamedOverTheDatabaseStopsEveryWrite) {
  TempDir data;
  auto core = start_test_core(data.path()).value();
  const std::filesystem::path database = data / "zephalt.db";

  std::mutex mutex;
  std::condition_variable changed;
  int acknowledged = 0;
  std::optional<ZepError> stopped;
  std::thread writer([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      auto recorded = EventLog::record(*core, events::NewEvent{{}, events::PreviousSessionInterrupted{"t"}, {}});
      std::lock_guard lock(mutex);
      if (!recorded) {
        stopped = std::move(recorded).error();
        break;
      }
      ++acknowledged;
      changed.notify_all();
    }
    changed.notify_all();
  });
  std::string copy;
  bool stopped_early = false;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return acknowledged >= 20 || stopped; });
    stopped_early = stopped.has_value();
    if (!stopped_early) {
      std::filesystem::copy_file(database, data / "copy.db");
      std::ifstream in(data / "copy.db", std::ios::binary);
      copy.assign(std::istreambuf_iterator<char>(in), {});
      std::filesystem::rename(data / "copy.db", database);
    }
  }
  writer.join();

  ASSERT_FALSE(stopped_early) << stopped->full_text();
  ASSERT_TRUE(stopped) << "the writes went on into the replaced file";
  EXPECT_EQ(stopped->code(), "database_error");
  EXPECT_EQ(stopped->message(), "Zephalt couldn't read or write its local database.");
  EXPECT_TRUE(core->database_damaged());
  ASSERT_TRUE(core->database_failure());
  EXPECT_EQ(core->database_failure()->full_text(), stopped->full_text());
  auto later = EventLog::record(*core, events::NewEvent{{}, events::AppStopped{1}, {}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().full_text(), stopped->full_text());
  std::ifstream in(database, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), copy) << "the copy was written to";
}

// A core that writes nothing learns its file was moved away when a watcher asks, not at the next
// write; every write then answers the same error. The moved file keeps every change acknowledged
// in it, also those still in the write-ahead log left under the old path, and that log and its
// index leave the old path.
TEST(EventLog, AnIdleCoreAskedFindsItsFileMovedAway) {
  TempDir data;
  auto core = start_test_core(data.path()).value();
  EXPECT_FALSE(core->check_database_moved());
  EXPECT_FALSE(core->database_damaged());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(EventLog::record(*core, events::NewEvent{{}, events::PreviousSessionInterrupted{"t"}, {}}));
  }
  const std::vector<StoredEvent> acknowledged = all_events(*core);

  std::filesystem::rename(data / "zephalt.db", data / "moved away.db");
  EXPECT_FALSE(core->database_damaged()) << "nothing asked yet";
  EXPECT_TRUE(core->check_database_moved());
  EXPECT_TRUE(core->database_damaged());
  ASSERT_TRUE(core->database_failure());
  auto later = EventLog::record(*core, events::NewEvent{{}, events::AppStopped{1}, {}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().full_text(), core->database_failure()->full_text());

  core->shutdown();
  core.reset();
  EXPECT_FALSE(std::filesystem::exists(data / "zephalt.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(data / "zephalt.db-shm"));
  auto moved = open_database(data / "moved away.db").value();
  EXPECT_EQ(all_events(moved).size(), acknowledged.size());
}

// A start that replays a write-ahead log left behind into a damaged file says so, as for any damage
// a start meets, wherever the damage lies; and it changes nothing on the way: the file and the log
// stay as they were found.
TEST(CoreStart, AStartOnADamagedFileSaysSo) {
  TempDir data;
  const std::filesystem::path database = data / "zephalt.db";
  std::int64_t page = 0, page_size = 0;
  {
    auto core = start_test_core(data.path()).value();
    DbLock db = core->lock_db();
    page = db->query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'thread_messages'", {}, [](const Row& r) {
               return r.int64(0);
             }).value();
    page_size = db->query_one("PRAGMA page_size", {}, [](const Row& r) { return r.int64(0); }).value();
    db.unlock();
    core->shutdown();
  }
  {
    // A page no start reads gets a kind no page has.
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * page_size);
    file.put('\x7f');
  }
  write_into_log(database, "UPDATE app_meta SET updated_at = 'later'");
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string file_before = read(database), log_before = read(data / "zephalt.db-wal");
  ASSERT_FALSE(log_before.empty());

  auto started = start_test_core(data.path());
  ASSERT_FALSE(started) << "the start went on with a damaged file";
  EXPECT_EQ(started.error().code(), "database_error");
  EXPECT_NE(started.error().full_text().find("the database file is damaged: Page " + std::to_string(page)),
            std::string::npos)
      << started.error().full_text();
  EXPECT_EQ(read(database), file_before);
  EXPECT_EQ(read(data / "zephalt.db-wal"), log_before);
}
