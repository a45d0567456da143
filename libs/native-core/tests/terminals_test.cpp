/*
 * Tests how terminal tabs start, end, restart and close, mostly with real /bin/sh processes on a
 * whole core. A start writes the row and its event in one transaction and then registers the
 * session under a generation number; when the shell ends, a handler on another thread takes the
 * connection lock, compares generations and records the end. Many tests hold that lock on purpose
 * to fix the order in which the handler and the test proceed. The Harness counts the runs started
 * and, when destroyed, waits until as many ends were handled.
 */
#include "zephalt/core/terminals.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/core_harness.hpp"
#include "support/failing_disk.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/terminals/tabs.hpp"

using namespace zephalt::core;
using namespace zephalt::testing;
namespace pty = zephalt::pty;

namespace {

// A file that can't be opened reads as empty text, so the caller's search in it fails.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the insert of one event type fail on this connection alone, since a TEMP trigger belongs
// to its connection. ABORT undoes the failing statement but leaves the transaction open, so the
// code under test has to roll back itself. The name uses a hash because the dot in an event type
// can't stand in a plain SQL name.
void refuse_events(Connection& conn, std::string_view type) {
  conn.execute_batch("CREATE TEMP TRIGGER refuse_" + std::to_string(std::hash<std::string_view>{}(type) % 100000) +
                     " BEFORE INSERT ON events WHEN NEW.type = '" + std::string(type) +
                     "' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;")
      .value();
}

// Member order matters: the log is installed before the core starts, and the subscription,
// declared after the core and the counter it uses, is destroyed before them. The folders come
// first and so go last.
struct Harness {
  TempDir data, folder, logs;
  LogCapture log{logs.path()};
  std::shared_ptr<CoreRuntime> core = start_test_core(data.path()).value();
  // Atomic because ends are published on the shells' wait threads while the test reads it.
  std::atomic<int> published = 0;
  BusSubscription counting{core->events(), [this](const events::EventEnvelope&) {
                             ++published;
                             return true;
                           }};
  std::map<std::string, std::size_t> runs;  // the runs started of each terminal

  // Stops the shells still running and waits until the end of every run has been handled, so
  // that no exit handler of this test runs on into the next one.
  ~Harness() {
    for (const auto& [id, count] : runs) {
      // The registry may hold no session for the terminal any more, for instance after a close.
      if (SessionHandle session = core->terminals().get(id)) session->stop();
    }
    for (const auto& [id, count] : runs) {
      EXPECT_TRUE(eventually([&] { return ends(id) >= count; })) << "the end of terminal " << id << " was not handled";
    }
    // The last exit handler lets go of the core as it returns.
    EXPECT_TRUE(eventually([&] { return core.use_count() == 1; }));
  }

  // The log records of this terminal with this event name.
  std::vector<nlohmann::json> logged(std::string_view event, const std::string& terminal_id) const {
    return terminal_records(log.records(), event, terminal_id);
  }
  // How many runs of the terminal have had their end handled.
  std::size_t ends(const std::string& terminal_id) const {
    // Both counts are taken from one reading of the log. An end ignored as stale counts too,
    // because its handler has also finished.
    const auto records = log.records();
    return terminal_records(records, "terminal.exited", terminal_id).size() +
           terminal_records(records, "terminal.stale_exit_ignored", terminal_id).size();
  }

  // Starts a tab's shell the way the terminal commands do: one transaction, then registration.
  TerminalStart start(const SeededTerminal& seeded, const pty::ShellInfo& shell) {
    // The lock is held until the session is registered. A shell that ends at once has its handler
    // waiting here, so the handler can't judge the end before the registry knows this generation.
    DbLock db = core->lock_db();
    auto tx = Transaction::begin(*db).value();
    auto started =
        start_terminal_session(*core, *db, seeded.terminal_id, seeded.workspace_id, folder.path(), shell, 80, 24)
            .value();
    tx.commit().value();
    core->terminals().insert(seeded.terminal_id, started.generation, started.session);
    core->events().publish(started.event);
    // Counted only once the shell is registered; a test that starts a shell another way adds to
    // runs itself.
    ++runs[seeded.terminal_id];
    return started;
  }

  // A terminal row of the harness's one workspace (created with the first row).
  SeededTerminal seed() {
    DbLock db = core->lock_db();
    // On the first call workspace_id is empty and seed_terminal creates the workspace; later calls
    // pass it on, so all the rows share it.
    SeededTerminal seeded = seed_terminal(*db, folder.path(), workspace_id);
    workspace_id = seeded.workspace_id;
    return seeded;
  }
  std::optional<std::string> workspace_id;

  std::optional<std::string> column(std::string_view sql, const std::string& id) {
    DbLock db = core->lock_db();
    auto value = db->query_optional(sql, {id}, [](const Row& r) { return r.optional_text(0); }).value();
    // A missing row and a NULL column both come out as nullopt, so a test that must tell them
    // apart needs another query.
    return value ? *value : std::nullopt;
  }

  TerminalRecord record(const std::string& id) {
    DbLock db = core->lock_db();
    return get_terminal(*db, core->terminals(), id).value();
  }
};

}  // namespace

// What the exit handler records for each way a run can end.
TEST(TerminalExit, OutcomesTable) {
  // No shell runs here: the handler is called directly with a made-up exit. Of the cells, 1 to 3
  // give the exit code and two flags, 4 whether a close is pending, 5 whether the database refuses
  // the event, 6 to 8 the expected event with its code and closedByUser, 9 and 10 the row and
  // status afterwards, and 11 whether the close is deferred.
  for (const auto& [line_no, c] : read_table("exit_outcomes.tsv")) {
    ASSERT_EQ(c.size(), 12u) << "line " << line_no;
    SCOPED_TRACE("exit_outcomes.tsv line " + std::to_string(line_no) + ": " + c[0]);
    TempDir data, folder;
    auto core = start_test_core(data.path()).value();
    int published = 0;
    BusSubscription counting(core->events(), [&](const events::EventEnvelope&) {
      ++published;
      return true;
    });
    SeededTerminal seeded;
    {
      DbLock db = core->lock_db();
      seeded = seed_terminal(*db, folder.path());
      db->execute("UPDATE workspaces SET active_terminal_id = ?1 WHERE id = ?2",
                  {seeded.terminal_id, seeded.workspace_id})
          .value();
      if (c[5] == "yes") refuse_events(*db, c[1] == "0" && c[4] == "yes" ? "shell.completed" : "shell.failed");
    }
    const std::string mark_workspace = new_id();  // the close keeps its own copy of the workspace id
    if (c[4] == "yes") core->terminals().mark_closing(seeded.terminal_id, mark_workspace);
    // Starting the core may have logged events of its own, so only those after this count belong
    // to the handler.
    const auto events_before = all_events(*core).size();

    pty::PtyExitState exit{true, static_cast<std::uint32_t>(std::stoul(c[1])), c[2] == "true", c[3] == "true"};
    // Runs on this thread and is done when it returns, so a plain counter is enough and nothing
    // has to be waited for. The test must not hold the connection lock here, since the handler
    // takes it.
    watch_terminal_exit(core, seeded.terminal_id, core->terminals().next_generation(), exit);

    auto events = all_events(*core);
    std::vector<StoredEvent> recorded(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end());
    if (c[6] == "-") {
      EXPECT_TRUE(recorded.empty());
      EXPECT_EQ(published, 0);
    } else {
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(published, 1);
      EXPECT_EQ(recorded[0].type, c[6]);
      EXPECT_EQ(recorded[0].payload["terminalId"], seeded.terminal_id);
      EXPECT_EQ(recorded[0].payload["exitCode"].dump(), c[7]) << "never negative";
      if (c[8] != "-") {
        EXPECT_EQ(recorded[0].payload["closedByUser"], c[8] == "true");
      }
      // The mark was given a workspace id that differs from the row's, so this shows which of the
      // two the handler used.
      EXPECT_EQ(recorded[0].workspace_id, c[4] == "yes" ? mark_workspace : seeded.workspace_id);
    }
    DbLock db = core->lock_db();
    // The outer optional is empty when the row is gone; the inner ones are empty for NULL columns.
    // The code is turned into text to compare with the table's cell.
    auto row =
        db->query_optional("SELECT ended_at, end_reason, exit_code FROM terminals WHERE id = ?1", {seeded.terminal_id},
                           [](const Row& r) -> Result<std::array<std::optional<std::string>, 3>> {
                             auto code = ZEP_TRY(r.optional_int64(2));
                             return std::array<std::optional<std::string>, 3>{
                                 ZEP_TRY(r.optional_text(0)), ZEP_TRY(r.optional_text(1)),
                                 code ? std::optional<std::string>(std::to_string(*code)) : std::nullopt};
                           })
            .value();
    const auto active = db->query_one("SELECT active_terminal_id FROM workspaces WHERE id = ?1", {seeded.workspace_id},
                                      [](const Row& r) { return r.optional_text(0); })
                            .value();
    if (c[9] == "deleted") {
      EXPECT_FALSE(row.has_value());
      EXPECT_EQ(active, std::nullopt) << "the workspace's active terminal is cleared";
    } else {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(active, seeded.terminal_id);
      if (c[9] == "open") {
        EXPECT_EQ((*row)[0], std::nullopt);
      } else {
        EXPECT_EQ((*row)[1], "exited");
        EXPECT_EQ((*row)[2], c[7]);
      }
      EXPECT_EQ(enum_name(get_terminal(*db, core->terminals(), seeded.terminal_id).value().status), c[10]);
    }
    EXPECT_EQ(core->terminals().is_close_deferred(seeded.terminal_id), c[11] == "yes");
    // Holds for refused recordings too: there the mark is deferred, which no longer counts as
    // closing.
    EXPECT_FALSE(core->terminals().is_closing(seeded.terminal_id)) << "no pending mark is left behind";
  }
}

TEST(TerminalExit, NothingAfterTheRuntimeIsGoneOrShuttingDown) {
  TempDir data, folder;
  auto core = start_test_core(data.path()).value();
  SeededTerminal seeded;
  {
    DbLock db = core->lock_db();
    seeded = seed_terminal(*db, folder.path());
  }
  // The row is open and the core alive, so only the shutdown flag can keep this end from being
  // recorded.
  core->terminals().begin_shutdown();
  watch_terminal_exit(core, seeded.terminal_id, 1, {true, 0, true, false});
  // An empty weak_ptr behaves like one whose runtime is gone: locking it gives null.
  std::weak_ptr<CoreRuntime> gone;
  watch_terminal_exit(gone, seeded.terminal_id, 1, {true, 0, true, false});
  DbLock db = core->lock_db();
  EXPECT_EQ(get_terminal(*db, core->terminals(), seeded.terminal_id).value().ended_at, std::nullopt);
}

// A tab being closed whose shell ends just as the core shuts down: its end waits for the
// connection lock while shutdown begins. Once shutdown has begun the end records nothing, so
// nothing can follow "app.stopped" whichever of the two takes the lock first.
TEST(TerminalExit, AnEndHandledAsShutdownBeginsRecordsNothing) {
  Harness h;
  auto seeded = h.seed();
  auto started = h.start(seeded, script_shell("read line; exit 0"));
  h.core->terminals().mark_closing(seeded.terminal_id, seeded.workspace_id);
  std::thread shutdown;
  {
    // Holding the lock stops both the end's handler and the shutdown before they reach the
    // database, so the test can bring both to that point.
    DbLock db = h.core->lock_db();
    ASSERT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, "x\n"));
    ASSERT_TRUE(eventually([&] { return started.session->exit_state().exited; }));
    // The end's handler now waits for the lock held here; shutdown begins and waits too.
    shutdown = std::thread([core = h.core] { core->shutdown(); });
    // The lock may be released only once the flag is set. Released earlier, the handler could
    // record the end before shutdown began, which would be correct and prove nothing.
    ASSERT_TRUE(eventually([&] { return h.core->terminals().is_shutting_down(); }));
  }
  // The thread owns a copy of the core pointer, so it has to finish before the use count can fall
  // to 1.
  shutdown.join();
  // The handler holds the runtime while it runs; once it let go, it has finished.
  ASSERT_TRUE(eventually([&] { return h.core.use_count() == 1; }));
  const auto types = event_types(all_events(*h.core));
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "app.stopped");
  EXPECT_EQ(std::count(types.begin(), types.end(), "shell.completed"), 0);
  // Its end was handled (the handler let go of the runtime) and, as shown, recorded nothing.
  h.runs.erase(seeded.terminal_id);
}

// A shell that ends while its tab is restarted: the old run's exit is judged against the new
// generation and ignored.
TEST(TerminalExit, StaleExitOfAReplacedRunIsIgnored) {
  Harness h;
  auto seeded = h.seed();
  auto first = h.start(seeded, script_shell("read line; exit 5"));
  std::optional<TerminalStart> second;
  {
    // Held over the whole replacement, so the old run's handler sees the registry only after the
    // new session is in it.
    DbLock db = h.core->lock_db();
    ASSERT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, "x\n"));
    ASSERT_TRUE(eventually([&] { return first.session->exit_state().exited; }));
    // The old run's handler now waits for the connection lock held here.
    auto tx = Transaction::begin(*db).value();
    second.emplace(start_terminal_session(*h.core, *db, seeded.terminal_id, seeded.workspace_id, h.folder.path(),
                                          script_shell("sleep 600"), 80, 24)
                       .value());
    // The new shell runs from here on whatever the later checks say, so it is counted right away
    // for the destructor.
    ++h.runs[seeded.terminal_id];
    ASSERT_TRUE(tx.commit());
    // Harness::start is not used because it takes the lock held here and leaves the old session to
    // be replaced. Here the old one is taken out first, then the new one put in. If the runs have
    // generations 1 and 2, the old end arrives with 1, finds 2 registered and is ignored.
    SessionHandle old = h.core->terminals().take(seeded.terminal_id);
    old->stop();
    h.core->terminals().insert(seeded.terminal_id, second->generation, second->session);
  }
  EXPECT_GT(second->generation, first.generation);
  ASSERT_TRUE(eventually([&] { return !h.logged("terminal.stale_exit_ignored", seeded.terminal_id).empty(); }));
  EXPECT_TRUE(h.logged("terminal.exited", seeded.terminal_id).empty());
  auto types = event_types(all_events(*h.core));
  EXPECT_EQ(std::count(types.begin(), types.end(), "shell.failed"), 0);
  // Had the stale end been applied, the row would have an end and the status would no longer come
  // from the running session.
  EXPECT_EQ(h.record(seeded.terminal_id).status, TerminalStatus::Running);
  EXPECT_EQ(h.record(seeded.terminal_id).ended_at, std::nullopt);
  second->session->stop();
}

TEST(TerminalExit, RealShellEndIsRecordedAndLogged) {
  Harness h;
  auto seeded = h.seed();
  auto started = h.start(seeded, script_shell("exit 2"));
  // The end is handled on another thread, so its log record is the sign that the row and event can
  // be checked.
  ASSERT_TRUE(eventually([&] { return !h.logged("terminal.exited", seeded.terminal_id).empty(); }));
  auto exited = h.logged("terminal.exited", seeded.terminal_id)[0]["fields"];
  EXPECT_EQ(exited["code"], 2);
  EXPECT_EQ(exited["killed"], false);
  auto record = h.record(seeded.terminal_id);
  EXPECT_EQ(record.status, TerminalStatus::Exited);
  EXPECT_EQ(record.exit_code, 2);
  EXPECT_EQ(event_types(all_events(*h.core)).back(), "shell.failed");
  EXPECT_EQ(h.core->terminals().get(seeded.terminal_id), started.session) << "an ended shell stays registered";
  // The session is still registered, so this refusal comes from the shell having ended and not
  // from a missing entry.
  auto input = write_terminal_input(h.core->terminals(), seeded.terminal_id, "ls\n");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().code(), "terminal_not_running");
}

// Shells that end while the disk is full: the one that exits shows its end (and code) at once and
// the window hears of it; a close of another tab, whose shell is then gone, is answered as done
// and the tab is no longer listed. Once the disk takes writes again both ends are recorded, once.
TEST(TerminalExit, AnEndTheDiskCantTakeIsShownAtOnceAndRecordedOnceItCan) {
  // Declared before the harness so that the core opens its connections through it and closes them
  // before it is destroyed.
  FailingDisk disk;
  Harness h;
  const auto exiting = h.seed();
  const auto closing = h.seed();
  h.start(exiting, script_shell("read line; exit 5"));
  h.start(closing, script_shell("sleep 600"));
  // Read before the disk fills, so the checks below compare against what was there and not against
  // fixed numbers.
  const std::uint64_t unrecorded = h.core->terminals().unrecorded_ends();
  const int published = h.published;

  disk.set_full(true);
  ASSERT_TRUE(write_terminal_input(h.core->terminals(), exiting.terminal_id, "x\n"));
  ASSERT_TRUE(eventually([&] { return !h.logged("terminal.exited", exiting.terminal_id).empty(); }));
  EXPECT_EQ(h.core->terminals().unrecorded_ends(), unrecorded + 1);
  const TerminalRecord shown = h.record(exiting.terminal_id);
  EXPECT_EQ(shown.status, TerminalStatus::Exited);
  EXPECT_EQ(shown.exit_code, 5);
  // The row has no end yet, so the status and code above can only come from what the process
  // remembers of the run.
  EXPECT_EQ(shown.ended_at, std::nullopt);

  // The deadline is generous because the close should not need it: a recording that fails defers
  // the mark, and that ends the wait.
  auto closed = close_terminal(*h.core, closing.terminal_id, std::chrono::seconds(60));
  ASSERT_TRUE(closed) << closed.error().full_text();
  auto listed = list_terminals(*h.core, *h.workspace_id);
  ASSERT_TRUE(listed);
  // The closed tab's row can't be deleted while writes are refused, so the list has to leave it
  // out by its deferred close.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, exiting.terminal_id);
  // Neither end may be published before it is stored, or the window would hear of an event the log
  // does not hold.
  EXPECT_EQ(h.published, published);
  // At least one refused write for each of the two ends.
  EXPECT_GE(disk.refused(), 2);

  disk.set_full(false);
  // One event for each end. The stored events are then counted as well, so an end recorded twice
  // is noticed there.
  ASSERT_TRUE(eventually([&] { return h.published == published + 2; }));
  int failed = 0, completed = 0;
  for (const auto& e : all_events(*h.core)) {
    if (e.type == "shell.failed") {
      ++failed;
      EXPECT_EQ(e.payload["terminalId"], exiting.terminal_id);
      EXPECT_EQ(e.payload["exitCode"], 5);
    } else if (e.type == "shell.completed") {
      ++completed;
      EXPECT_EQ(e.payload["terminalId"], closing.terminal_id);
      // The shell was killed by the close, yet this counts as completed because the user asked for
      // it.
      EXPECT_EQ(e.payload["closedByUser"], true);
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_NE(h.record(exiting.terminal_id).ended_at, std::nullopt);
  EXPECT_EQ(h.column("SELECT id FROM terminals WHERE id = ?1", closing.terminal_id), std::nullopt);
  EXPECT_FALSE(h.core->terminals().is_close_deferred(closing.terminal_id));
}

// A tab restarted as soon as the disk takes writes again, before the ended run's own recording
// tries again: the restart records that end first, and the log reads start, end, start.
TEST(TerminalExit, ARestartRightAfterTheDiskFreesRecordsTheEarlierEndFirst) {
  FailingDisk disk;
  Harness h;
  // restart_terminal is given no shell and has to find it by the id in the row. The seeded id
  // belongs to no detected shell for certain, so the row gets the id of a real one.
  if (h.core->shells().empty()) GTEST_SKIP() << "no shell detected on this machine";
  const auto seeded = h.seed();
  {
    DbLock db = h.core->lock_db();
    db->execute("UPDATE terminals SET shell_id = ?1 WHERE id = ?2", {h.core->shells().front().id, seeded.terminal_id})
        .value();
  }
  h.start(seeded, script_shell("read line; exit 5"));

  disk.set_full(true);
  ASSERT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, "x\n"));
  ASSERT_TRUE(eventually([&] { return !h.logged("terminal.exited", seeded.terminal_id).empty(); }));
  // Right after a later attempt was refused, the next one is half a second or more away.
  ASSERT_TRUE(disk.wait_refused(disk.refused() + 1));
  disk.set_full(false);
  auto restarted = restart_terminal(*h.core, seeded.terminal_id, 80, 24);
  // This restart does not pass through Harness::start, so its run is counted by hand.
  ++h.runs[seeded.terminal_id];
  ASSERT_TRUE(restarted) << restarted.error().full_text();
  EXPECT_EQ(restarted->status, TerminalStatus::Running);
  EXPECT_EQ(restarted->ended_at, std::nullopt);

  std::vector<std::string> shell_events;
  for (const auto& e : all_events(*h.core)) {
    if (!e.type.starts_with("shell.")) continue;
    shell_events.push_back(e.type);
    if (e.type == "shell.failed") {
      EXPECT_EQ(e.payload["exitCode"], 5);
    }
  }
  // Comparing the whole list catches a missing or repeated end as well as a wrong order.
  EXPECT_EQ(shell_events, (std::vector<std::string>{"shell.started", "shell.failed", "shell.started"}));
}

// Status is derived: from end_reason once the run ended, else from the registry.
TEST(TerminalRecords, DerivedStatus) {
  Harness h;
  auto running = h.seed();
  auto started = h.start(running, script_shell("sleep 600"));
  EXPECT_EQ(h.record(running.terminal_id).status, TerminalStatus::Running);

  // An ended shell whose end is not recorded yet reads "exited".
  auto unrecorded = h.seed();
  // Spawned directly with an exit callback that does nothing, so no handler records this end. It
  // is not in runs either, and the destructor does not wait for it.
  auto ended =
      pty::PtySession::spawn({"/bin/sh", {"-c", "exit 0"}, h.folder.path(), {}, {}, 80, 24}, [](pty::PtyExitState) {
      }).value();
  h.core->terminals().insert(unrecorded.terminal_id, h.core->terminals().next_generation(), ended);
  ASSERT_TRUE(eventually([&] { return ended->exit_state().exited; }));
  EXPECT_EQ(h.record(unrecorded.terminal_id).status, TerminalStatus::Exited);

  // Open row, no session in this process: ended by the app; after the repair, from end_reason.
  auto orphan = h.seed();
  // This row was seeded but never given a session, as if a process that ended earlier had left it.
  EXPECT_EQ(h.record(orphan.terminal_id).status, TerminalStatus::EndedByApp);
  {
    DbLock db = h.core->lock_db();
    // Writes an end into the row while its shell still runs, so the two sources of the status
    // disagree.
    db->execute("UPDATE terminals SET ended_at = started_at, end_reason = 'exited', exit_code = 0 WHERE id = ?1",
                {running.terminal_id})
        .value();
    // The running terminal's row already has an end and is passed over; the other two of the three
    // are open.
    EXPECT_EQ(close_stale_terminals(*db).value(), 2) << "the unrecorded and the orphan row";
  }
  EXPECT_EQ(h.record(running.terminal_id).status, TerminalStatus::Exited) << "end_reason wins over a live session";
  auto repaired = h.record(orphan.terminal_id);
  EXPECT_EQ(repaired.status, TerminalStatus::EndedByApp);
  EXPECT_EQ(repaired.exit_code, std::nullopt);
  // Compared as text, so the order of the keys counts too. Position 2 is the third row seeded, as
  // positions start at 0.
  EXPECT_EQ(repaired.serialize().dump(), nlohmann::ordered_json({{"id", orphan.terminal_id},
                                                                 {"workspaceId", orphan.workspace_id},
                                                                 {"shellId", "sh"},
                                                                 {"title", "sh"},
                                                                 {"position", 2},
                                                                 {"status", "ended_by_app"},
                                                                 {"startedAt", *repaired.started_at},
                                                                 {"endedAt", *repaired.ended_at},
                                                                 {"exitCode", nullptr}})
                                             .dump());
  started.session->stop();
}

TEST(TerminalRecords, PositionsNotFoundAndMissingTable) {
  Harness h;
  DbLock db = h.core->lock_db();
  const std::string workspace = new_id();
  EXPECT_EQ(next_terminal_position(*db, workspace).value(), 0);
  auto first = seed_terminal(*db, h.folder.path());
  // Together with the first row this gives positions 0 to 4. Deleting those below 4 leaves one
  // row, and the next position is 4 + 1 = 5; counting the rows would give 1.
  for (int i = 0; i < 4; ++i) (void)seed_terminal(*db, h.folder.path(), first.workspace_id);
  db->execute("DELETE FROM terminals WHERE position < 4 AND workspace_id = ?1", {first.workspace_id}).value();
  EXPECT_EQ(next_terminal_position(*db, first.workspace_id).value(), 5) << "gaps are never reused";
  auto missing = get_terminal(*db, h.core->terminals(), new_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().message(), "That terminal no longer exists.");
  EXPECT_TRUE(delete_terminal_record(*db, new_id())) << "deleting a missing row changes nothing";

  // This database was opened but not migrated, so it has no terminals table; the repair then
  // reports 0 rows and no error.
  TempDir empty;
  auto bare = open_database(empty / "bare.db").value();
  EXPECT_EQ(close_stale_terminals(bare).value(), 0);
}

TEST(TerminalRegistry, GenerationsAttachmentsAndClosingMarks) {
  TempDir folder;
  TerminalRegistry registry;
  EXPECT_EQ(registry.next_generation(), 1u);
  EXPECT_EQ(registry.next_generation(), 2u);
  // Attachments are numbered apart from generations, so this is 1 although two generations were
  // handed out.
  EXPECT_EQ(registry.next_attachment_id(), 1u);
  EXPECT_FALSE(registry.detach(99));

  auto session =
      pty::PtySession::spawn({"/bin/sh", {"-c", "sleep 600"}, folder.path(), {}, {}, 80, 24}, [](pty::PtyExitState) {
      }).value();
  const std::string id = new_id();
  registry.insert(id, 7, session);
  int delivered = 0;
  // Number 1 was used up above, so these two attachments get 2 and 3, the numbers detached further
  // down.
  for (int i = 0; i < 2; ++i) {
    auto sub = session->subscribe(
        [&](std::string_view) {
          ++delivered;
          return true;
        },
        [](std::string_view) { return true; });
    registry.add_attachment(registry.next_attachment_id(), TerminalAttachment{id, session, sub});
  }
  // A run that ended late asks with its own generation, 6 here, and must not remove the entry of
  // generation 7.
  EXPECT_EQ(registry.take_generation(id, 6), nullptr) << "another generation's entry stays";
  auto taken = registry.take(id);
  EXPECT_EQ(taken, session);
  EXPECT_FALSE(registry.detach(2)) << "take detached every attachment of the terminal";
  EXPECT_FALSE(registry.detach(3));
  // With the entry taken out the registry knows of no run, though the shell itself still lives.
  EXPECT_EQ(registry.run_state(id), TerminalStatus::EndedByApp);

  const std::string ws = new_id();
  // The session is passed in because the registry no longer holds it; the mark is accepted as long
  // as that shell has not exited.
  EXPECT_TRUE(registry.mark_closing_unless_exited(id, ws, *session));
  EXPECT_TRUE(registry.is_closing(id));
  EXPECT_FALSE(registry.is_close_deferred(id)) << "a pending mark is not deferred";
  registry.defer_closing(id);
  EXPECT_FALSE(registry.is_closing(id)) << "a waiting close stops waiting";
  EXPECT_TRUE(registry.is_close_deferred(id));
  EXPECT_EQ(registry.closing_workspace(id), ws) << "a later recording still finds the workspace";
  // Gives back the workspace and clears the mark even when it was deferred.
  EXPECT_EQ(registry.unmark_closing(id), ws);
  EXPECT_FALSE(registry.is_close_deferred(id));
  session->stop();
  ASSERT_TRUE(eventually([&] { return session->exit_state().exited; }));
  // The same call as above, now refused because the shell has exited.
  EXPECT_FALSE(registry.mark_closing_unless_exited(id, ws, *session));
}

// A close waits on the registry until the exit recording is done with the mark: taken away when
// the end was recorded, deferred when it was not. Anything else waits out the deadline.
TEST(TerminalRegistry, CloseWaitEndsWhenTheMarkIsTakenOrDeferred) {
  struct Case {
    std::string_view name;
    std::function<void(TerminalRegistry&, const std::string&)> recording;
    bool ended;
  };
  // The last case wakes the waiter for another terminal's mark, which must not end the wait.
  const std::vector<Case> cases{
      {"end recorded", [](TerminalRegistry& r, const std::string& id) { r.unmark_closing(id); }, true},
      {"recording deferred", [](TerminalRegistry& r, const std::string& id) { r.defer_closing(id); }, true},
      {"another terminal's mark taken",
       [](TerminalRegistry& r, const std::string&) {
         const std::string other = new_id();
         r.mark_closing(other, new_id());
         r.unmark_closing(other);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRegistry registry;
    const std::string id = new_id();
    registry.mark_closing(id, new_id());
    // The recorder may act before the wait begins or during it; both orders must give the same
    // answer.
    std::thread recorder([&] { c.recording(registry, id); });
    // A missed wake-up shows as a test that never ends, not as a wrong answer.
    const auto deadline =
        std::chrono::steady_clock::now() + (c.ended ? std::chrono::hours(1) : std::chrono::milliseconds(50));
    const bool ended = registry.wait_until_not_closing(id, deadline);
    // Joined before the mark is checked, so the recorder has surely finished with the registry.
    recorder.join();
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(registry.is_closing(id), !c.ended);
  }
  TerminalRegistry registry;
  // The deadline has already come, so true can only mean that there was nothing to wait for.
  EXPECT_TRUE(registry.wait_until_not_closing(new_id(), std::chrono::steady_clock::now()))
      << "a terminal without a mark is not waited for";
}

TEST(TerminalInput, LimitsAndStates) {
  Harness h;
  auto seeded = h.seed();
  // Without canonical input or echo, a console nobody reads stops taking input once its buffer is full.
  auto started = h.start(seeded, script_shell("stty -icanon -echo; echo ready; sleep 600"));
  // Exactly the largest size accepted in one call; one byte more is refused below.
  EXPECT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, std::string(65536, 'a')));
  EXPECT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, ""));
  // The id is valid but belongs to no terminal, so this error shows that the size is looked at
  // first.
  auto too_large = write_terminal_input(h.core->terminals(), new_id(), std::string(65537, 'a'));
  EXPECT_EQ(too_large.error().code(), "input_too_large") << "size is checked before the terminal";
  // The form of the id is checked before the lookup: a malformed id and an unknown one give
  // different errors.
  EXPECT_EQ(write_terminal_input(h.core->terminals(), "nope", "x").error().code(), "invalid_id");
  EXPECT_EQ(write_terminal_input(h.core->terminals(), new_id(), "x").error().code(), "terminal_not_running");

  // The shell never reads, so the console fills, the writer blocks and the queue of 256 chunks fills.
  const std::string chunk(kMaxTerminalInput, 'b');
  Status written;
  // Stops at the first refusal. A thousand chunks are far more than the 256 the queue holds, so
  // running through them all means the limit is not kept.
  for (int i = 0; i < 1000 && written; ++i)
    written = write_terminal_input(h.core->terminals(), seeded.terminal_id, chunk);
  ASSERT_FALSE(written) << "the input queue never filled";
  EXPECT_EQ(written.error().code(), "terminal_busy");
  EXPECT_EQ(written.error().message(), "The terminal isn't reading input right now. Try again in a moment.");
  EXPECT_EQ(written.error().category(), ErrorKind::Terminal);
  EXPECT_TRUE(written.error().is_retryable());
  started.session->stop();
}

TEST(TerminalStart, EnvironmentIsScrubbedAndTerminalVariablesSet) {
  // Names match by prefix, whatever their case. The one that stops a letter short of the prefix
  // and the one that has it in the middle are kept, and so is a name with a byte that is not valid
  // UTF-8.
  EXPECT_TRUE(is_scrubbed_env_name("ZEPHALT_LOG"));
  EXPECT_TRUE(is_scrubbed_env_name("zephalt_log"));
  EXPECT_TRUE(is_scrubbed_env_name("Webkit_Inspector_Server"));
  EXPECT_TRUE(is_scrubbed_env_name("coreWebView2_x"));
  EXPECT_FALSE(is_scrubbed_env_name("WEBKIT_INSPECTO"));
  EXPECT_FALSE(is_scrubbed_env_name("MY_ZEPHALT_X"));
  EXPECT_FALSE(is_scrubbed_env_name("ZEPHALT_\xff"));

  ::setenv("ZEPHALT_TEST_SECRET", "1", 1);
  ::setenv("zephalt_lower", "1", 1);
  ::setenv("WebKit_Inspector_Http", "1", 1);
  ::setenv("WEBKIT_INSPECTO", "kept", 1);
  ::setenv("WEBVIEW2_ARGS", "1", 1);
  ::setenv("TERM", "dumb", 1);
  // The variables were set in the test process itself, whose environment the shell would otherwise
  // inherit.
  auto names = scrubbed_env_names();
  for (std::string_view expected : {"ZEPHALT_TEST_SECRET", "zephalt_lower", "WebKit_Inspector_Http", "WEBVIEW2_ARGS"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  Harness h;
  auto seeded = h.seed();
  const auto out = h.folder / "env.txt";
  // Both outputs go into one file: env creates it and pwd appends the folder.
  h.start(seeded, script_shell("env > '" + out.string() + "'; pwd >> '" + out.string() + "'"));
  ASSERT_TRUE(eventually([&] { return !h.logged("terminal.exited", seeded.terminal_id).empty(); }));
  // The added line feed lets a search for a whole line also match the first one.
  const std::string env = "\n" + read_file(out);
  for (std::string_view gone : {"ZEPHALT_", "zephalt_", "WebKit_Inspector", "WEBVIEW2_"}) {
    EXPECT_EQ(env.find("\n" + std::string(gone)), std::string::npos) << gone;
  }
  EXPECT_NE(env.find("\nWEBKIT_INSPECTO=kept\n"), std::string::npos);
  // The process has TERM=dumb, so this value was set for the shell and not inherited.
  EXPECT_NE(env.find("\nTERM=xterm-256color\n"), std::string::npos);
  EXPECT_NE(env.find("\nCOLORTERM=truecolor\n"), std::string::npos);
  EXPECT_NE(env.find("\nTERM_PROGRAM=Zephalt\n"), std::string::npos);
  EXPECT_NE(env.find("\nTERM_PROGRAM_VERSION=1.4.2-test\n"), std::string::npos);
  EXPECT_NE(env.find("\n" + h.folder.path().string() + "\n"), std::string::npos) << "runs in the workspace folder";
}

// A new run of a tab whose last run failed forgets that end.
TEST(TerminalStart, RestartClearsThePreviousEnd) {
  Harness h;
  auto seeded = h.seed();
  {
    DbLock db = h.core->lock_db();
    // A start far in the past, so the new run's start time is sure to differ from it.
    db->execute(
          "UPDATE terminals SET started_at = '2020-01-01T00:00:00.000Z', ended_at = '2020-01-01T00:00:01.000Z',"
          " exit_code = 2, end_reason = 'exited' WHERE id = ?1",
          {seeded.terminal_id})
        .value();
  }
  auto started = h.start(seeded, script_shell("sleep 600"));
  auto record = h.record(seeded.terminal_id);
  EXPECT_EQ(record.status, TerminalStatus::Running);
  EXPECT_NE(record.started_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(record.ended_at, std::nullopt);
  EXPECT_EQ(record.exit_code, std::nullopt);
  // Read from the table directly: a reason left over from the old run would decide the status once
  // this run ends.
  EXPECT_EQ(h.column("SELECT end_reason FROM terminals WHERE id = ?1", seeded.terminal_id), std::nullopt);
  EXPECT_EQ(event_types(all_events(*h.core)).back(), "shell.started");
  const auto payload = all_events(*h.core).back().payload;
  EXPECT_EQ(payload["terminalId"], seeded.terminal_id);
  EXPECT_EQ(payload["shellId"], "sh");
  EXPECT_EQ(payload["shellName"], "sh");
  started.session->stop();
}

TEST(TerminalStart, FailureAfterTheSpawnLeavesNoShell) {
  Harness h;
  auto seeded = h.seed();
  // The process id keeps the search from finding shells of another run of this test on the same
  // machine.
  const std::string marker = "zephalt-orphan-probe-" + std::to_string(::getpid());
  const auto before = h.column("SELECT started_at FROM terminals WHERE id = ?1", seeded.terminal_id);
  // Asking uses up a generation itself, which the check further down allows for.
  const auto generation_before = h.core->terminals().next_generation();
  {
    DbLock db = h.core->lock_db();
    // The event is written after the shell was spawned, so refusing it makes the start fail with a
    // live process on its hands.
    refuse_events(*db, "shell.started");
    auto tx = Transaction::begin(*db).value();
    // The shell ignores the marker after the hash sign, but it stays visible in the command line.
    // Waiting for a background sleep keeps /bin/sh itself alive, so the process that carries the
    // marker lasts until it is stopped.
    auto started = start_terminal_session(*h.core, *db, seeded.terminal_id, seeded.workspace_id, h.folder.path(),
                                          script_shell("sleep 600 & wait # " + marker), 80, 24);
    ++h.runs[seeded.terminal_id];  // the shell did start; its end is handled like any other
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), "database_error");
  }
  ASSERT_TRUE(eventually([&] { return processes_with_marker(marker).empty(); })) << "the started shell was stopped";
  // The transaction was never committed, so leaving the block above rolled it back.
  EXPECT_EQ(h.column("SELECT started_at FROM terminals WHERE id = ?1", seeded.terminal_id), before)
      << "the rolled-back row keeps its previous run";
  // If the earlier call gave 1, the failed start took 2 and this one gives 3, which is greater
  // than 1 + 1. Without a generation for the failed start it would be 2.
  EXPECT_GT(h.core->terminals().next_generation(), generation_before + 1) << "the failed start took a generation";

  // The program does not exist, so no shell starts and no run is counted. The temporary lock lasts
  // until the call has returned.
  auto missing = start_terminal_session(*h.core, *h.core->lock_db(), seeded.terminal_id, seeded.workspace_id,
                                        h.folder.path(), pty::ShellInfo("gone", "Gone", "/nonexistent/sh", {}), 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "terminal_start_failed");
  EXPECT_EQ(missing.error().message(), "Zephalt couldn't start that shell.");
  // The message is general, so the underlying cause has to be kept with the error.
  EXPECT_NE(missing.error().source(), nullptr);
}
