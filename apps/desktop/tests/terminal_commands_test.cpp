/*
 * Runs the terminal commands against real shells and a real database, then compares three views of
 * the result: the command's answer, the stored rows and events, and the log. A tab's life goes
 * from create through restart to close, and its end is recorded apart from the command that caused
 * it, so tests wait for that record before they count. The close tests cover a normal end, an end
 * that comes after the wait ran out, and an end the database refuses at first. In these cases the
 * closing mark kept by the session registry is what makes a late end count as closed by the user.
 */
#include "zephalt/desktop/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/core/terminals.hpp"
#include "zephalt/desktop/terminal_attachments.hpp"
#include "zephalt/desktop/workspace_commands.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::TerminalStatus;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;
using zephalt::testing::eventually;

// Gives an empty id when creation fails, so the calling test goes on to a failed check instead of
// reading a value that is not there.
std::string create_tab(DesktopHarness& h, const std::string& workspace_id) {
  auto r = terminal_create(h.state, h.call({{"workspaceId", workspace_id}, {"cols", 80}, {"rows", 24}}));
  EXPECT_TRUE(r) << describe(r);
  return r ? (*r)["id"].get<std::string>() : std::string();
}

// The database lock is held just for this read and released on return, so a test can poll this
// while the shell's end is being recorded through the same database. A failed lookup gives
// nullopt.
std::optional<zephalt::core::TerminalRecord> record_of(DesktopHarness& h, const std::string& id) {
  auto db = h.core().lock_db();
  auto record = zephalt::core::get_terminal(*db, h.core().terminals(), id);
  if (!record) return std::nullopt;
  return *record;
}

// Ends the tab's shell on its own and waits until its end is recorded.
void exit_shell(DesktopHarness& h, const std::string& id, int code = 0) {
  auto w = terminal_write(h.state, h.call({{"terminalId", id}, {"data", "exit " + std::to_string(code) + "\n"}}));
  ASSERT_TRUE(w) << describe(w);
  // Writing the command only queues input; the shell ends some time later. Waiting for endedAt
  // makes the row and the event counts settled for the caller.
  ASSERT_TRUE(eventually([&] {
    auto record = record_of(h, id);
    return record && record->ended_at.has_value();
  }));
}

std::int64_t count_events(DesktopHarness& h, const std::string& type) {
  return h.count("SELECT COUNT(*) FROM events WHERE type = '" + type + "'");
}

TEST(TerminalCreate, ValidationTable) {
  DesktopHarness h;
  const std::string workspace_id = h.add_workspace("app");
  const std::string gone_id = h.add_workspace("gone");
  // The workspace row stays while its folder goes, which gives the table a workspace that is known
  // but cannot be opened.
  std::filesystem::remove_all(h.dir / "projects" / "gone");
  for (const auto& [line_no, cells] : zephalt::testing::read_table("terminal_create.jsonl")) {
    const std::string& line = cells[0];
    SCOPED_TRACE("terminal_create.jsonl line " + std::to_string(line_no));
    // A new recorder for each row keeps the log counts below from including earlier rows.
    zephalt::testing::LogRecorder logs;
    auto row = nlohmann::json::parse(line);
    auto args = row["args"];
    // Rows that say nothing about the workspace get the usable one, and the word "gone" is swapped
    // for the real id, since ids are made anew on each run.
    if (!args.contains("workspaceId")) args["workspaceId"] = workspace_id;
    if (args["workspaceId"] == "gone") args["workspaceId"] = gone_id;
    const auto tabs_before = h.count("SELECT COUNT(*) FROM terminals");
    auto r = terminal_create(h.state, h.call(args));
    // This branch has to come first: row is not const, so reading an absent "code" inserts null,
    // and the row would then pass for an expected success.
    if (row.value("invalid_args", false)) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_invalid_args());
    } else if (row["code"].is_null()) {
      ASSERT_TRUE(r) << describe(r);
      EXPECT_EQ((*r)["status"], "running");
      const auto id = (*r)["id"].get<std::string>();
      // Closing the tab again keeps successful rows from adding up to the limit of 12 tabs in this
      // workspace.
      ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
    } else {
      ASSERT_FALSE(r) << describe(r);
      ASSERT_FALSE(r.error().is_invalid_args()) << r.error().text();
      EXPECT_EQ(r.error().ipc().code, row["code"]);
      if (row.contains("message")) {
        EXPECT_EQ(r.error().ipc().message, row["message"]);
      }
      // A refusal must leave no half-made tab behind, so the row count is compared with the one
      // taken before the call.
      EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), tabs_before);
      EXPECT_EQ(logs.count("ipc.command_failed", "ERROR"), row["logged"].get<bool>() ? 1u : 0u);
    }
  }
}

TEST(TerminalCreate, NewTabIsActiveTitledByItsShellAndTwelveIsTheLimit) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  // No shellId is passed below, so the tab should get the first detected shell.
  const auto& shell = h.core().shells().front();
  zephalt::testing::LogRecorder logs;
  auto first = terminal_create(h.state, h.call({{"workspaceId", ws}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(first) << describe(first);
  EXPECT_EQ((*first)["title"], shell.name);
  EXPECT_EQ((*first)["shellId"], shell.id);
  EXPECT_EQ((*first)["position"], 0);
  EXPECT_EQ(logs.count("terminal.created", "INFO"), 1u);
  const std::string first_id = (*first)["id"];
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM workspaces WHERE active_terminal_id = '" + first_id + "'"), 1);
  EXPECT_EQ(count_events(h, "shell.started"), 1);

  std::vector<std::string> ids{first_id};
  for (int i = 1; i < 12; ++i) ids.push_back(create_tab(h, ws));
  // The tab's row stays after its shell exits, so there are still 12 rows and the next create is
  // refused although 11 shells run.
  exit_shell(h, ids[3]);  // ended tabs count too
  auto thirteenth = terminal_create(h.state, h.call({{"workspaceId", ws}, {"cols", 80}, {"rows", 24}}));
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().ipc().code, "too_many_terminals");
  EXPECT_EQ(thirteenth.error().ipc().message, "A workspace can have up to 12 terminals. Close one to open another.");

  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", ids[3]}})));
  auto again = terminal_create(h.state, h.call({{"workspaceId", ws}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(again) << describe(again);
  // Positions 0 to 11 were given out and position 3 was freed. The new tab takes 11 + 1 = 12, so
  // the gap is not filled.
  EXPECT_EQ((*again)["position"], 12);  // one past the highest position in use

  auto listed = terminal_list(h.state, h.call({{"workspaceId", ws}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 12u);
  auto running = terminals_running(h.state, h.call());
  EXPECT_EQ(running->size(), 12u);
  // The result is ignored because ids[3] is closed already and closing it again is refused.
  for (const auto& id : ids) (void)terminal_close(h.state, h.call({{"terminalId", id}}));
}

TEST(TerminalClose, RunningTabEndsRecordedOnceAsClosedByTheUser) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  auto closed = terminal_close(h.state, h.call({{"terminalId", id}}));
  ASSERT_TRUE(closed) << describe(closed);
  EXPECT_TRUE(closed->is_null());
  // The answer comes after the recording: the row is gone and the event is there.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), 0);
  // Closing the active tab also clears the workspace's reference to it, so no workspace points at
  // a deleted row.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM workspaces WHERE active_terminal_id IS NOT NULL"), 0);
  const auto events = zephalt::testing::all_events(h.core());
  int completed = 0;
  for (const auto& e : events) {
    if (e.type == "shell.completed") {
      ++completed;
      EXPECT_EQ(e.payload["closedByUser"], true);
      EXPECT_EQ(e.workspace_id, ws);
    }
    // Whatever way the shell ends when its tab is closed, the end must count as completed and not
    // as a failure.
    EXPECT_NE(e.type, "shell.failed");
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(h.core().terminals().get(id), nullptr);
  // The first close removed the tab from the database and from the live sessions, so a repeat is
  // refused and not silently accepted.
  auto again = terminal_close(h.state, h.call({{"terminalId", id}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().ipc().message, "That terminal no longer exists.");
}

TEST(TerminalClose, ExitedTabIsDeletedAtOnceWithoutAnEvent) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  exit_shell(h, id, 2);
  EXPECT_EQ(count_events(h, "shell.failed"), 1);
  // The shell's own end, with exit code 2, has been recorded as shell.failed by now. The close
  // then has only a row to delete, and the total must stay the same.
  const auto events_before = h.count("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events"), events_before);
}

TEST(TerminalClose, TimeOutDeletesTheRowAndLeavesTheMark) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  // From here on no exit is recorded, so for the close the shell never ends.
  h.core().terminals().begin_shutdown();
  zephalt::testing::LogRecorder logs;
  // The short wait replaces the default one, so the test reaches the time-out in 100 ms.
  auto closed = terminal_close(h.state, h.call({{"terminalId", id}}), CloseWait{std::chrono::milliseconds(100)});
  ASSERT_TRUE(closed) << describe(closed);
  EXPECT_TRUE(closed->is_null());
  const auto warned = logs.with_event("terminal.close_timeout", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["fields"]["terminal_id"], id);
  EXPECT_EQ(warned[0]["target"], "zephalt_desktop_lib::commands");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), 0);
  // The row is gone but the mark and the session entry stay: an end that arrives later needs them
  // to be told apart from a shell that exited by itself.
  EXPECT_TRUE(h.core().terminals().is_closing(id));
  EXPECT_NE(h.core().terminals().get(id), nullptr);
}

TEST(TerminalClose, AnEndRecordedAfterTheTimeOutIsStillClosedByTheUser) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  // Another connection holds the database's write lock, so the shell's end cannot be recorded
  // until it lets go: the exit recording waits for it (its busy wait is long) and the close times out.
  {
    auto db = h.core().lock_db();
    // The lock guard ends with this block, before the close runs, because the command and the exit
    // recording need the same connection.
    db->set_busy_timeout(60'000);
  }
  auto other = zephalt::core::open_database(h.dir / "data" / zephalt::core::kDatabaseFileName);
  ASSERT_TRUE(other) << other.error().full_text();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  zephalt::testing::LogRecorder logs;
  CommandResult closed;
  // The close has to write too and can block behind the held lock, so it runs on its own thread
  // and leaves this one free to roll back.
  std::thread closer([&] {
    closed = terminal_close(h.state, h.call({{"terminalId", id}}), CloseWait{std::chrono::milliseconds(100)});
  });
  // The outcome is kept and asserted after the join: a fatal assertion here would leave the
  // function with a joinable thread, which calls std::terminate.
  const bool timed_out = eventually([&] { return logs.count("terminal.close_timeout", "WARN") == 1; });
  // Read before the rollback, since the mark may vanish as soon as the exit recording gets the
  // lock.
  const bool still_closing = h.core().terminals().is_closing(id);
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  closer.join();
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(still_closing);
  ASSERT_TRUE(closed) << describe(closed);
  EXPECT_TRUE(closed->is_null());

  // The shell's end, recorded once the lock was free, finds the mark: one "shell.completed"
  // closed by the user against the workspace kept in the mark, and the session entry goes.
  ASSERT_TRUE(eventually([&] { return count_events(h, "shell.completed") == 1; }));
  for (const auto& e : zephalt::testing::all_events(h.core())) {
    EXPECT_NE(e.type, "shell.failed");
    if (e.type != "shell.completed") continue;
    EXPECT_EQ(e.payload["terminalId"], id);
    EXPECT_EQ(e.payload["closedByUser"], true);
    EXPECT_EQ(e.workspace_id, ws);
  }
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), 0);
  // The log record can follow the event's commit, so it is waited for as well before the mark and
  // the session entry are checked.
  EXPECT_TRUE(eventually(
      [&] { return zephalt::testing::terminal_records(logs.records(), "terminal.exited", id).size() == 1; }));
  EXPECT_FALSE(h.core().terminals().is_closing(id));
  EXPECT_EQ(h.core().terminals().get(id), nullptr);
}

// A close whose shell is gone is done even when its end can't be recorded yet: the tab is no
// longer listed, and the end is recorded as closed by the user once the database takes it.
TEST(TerminalClose, AnEndThatCantBeRecordedYetIsRecordedLater) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  {
    auto db = h.core().lock_db();
    // The trigger aborts inserts into events alone, so recording the end fails while the terminal
    // list can still be read.
    ASSERT_TRUE(db->execute_batch(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  zephalt::testing::LogRecorder logs;
  auto closed = terminal_close(h.state, h.call({{"terminalId", id}}));
  ASSERT_TRUE(closed) << describe(closed);
  EXPECT_TRUE(closed->is_null());
  // The failure belongs to the exit recording and is logged there once; the close itself still
  // answers success.
  EXPECT_EQ(logs.count("terminal.exit_record_failed", "ERROR"), 1u);
  EXPECT_EQ(logs.count("ipc.command_failed", "ERROR"), 0u);
  auto listed = terminal_list(h.state, h.call({{"workspaceId", ws}}));
  ASSERT_TRUE(listed) << describe(listed);
  EXPECT_TRUE(listed->empty());
  {
    auto db = h.core().lock_db();
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER refuse_events"));
  }
  // No further command is sent once the trigger is gone, so the event has to come from a new
  // attempt made without the page's help.
  ASSERT_TRUE(eventually([&] { return count_events(h, "shell.completed") == 1; }));
  for (const auto& e : zephalt::testing::all_events(h.core())) {
    if (e.type == "shell.completed") {
      EXPECT_EQ(e.payload["closedByUser"], true);
    }
  }
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM terminals"), 0);
}

// A workspace whose folder name is not UTF-8: the list answer writes as JSON with the repaired
// text, and a tab's shell starts in the folder itself (the stored root reopens it).
TEST(TerminalCreate, TabInAFolderWhoseNameIsNotUtf8StartsThere) {
  DesktopHarness h;
  const std::string name = "caf\xe9";
  const std::string ws = h.add_workspace(name);
  auto listed = workspace_list(h.state, h.call());
  ASSERT_TRUE(listed) << describe(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The lone byte E9 is not valid UTF-8 and is replaced by EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ((*listed)[0]["name"], "caf\xef\xbf\xbd");
  // The JSON library's dump throws on invalid UTF-8 by default, so this would fail if the raw name
  // reached the answer.
  EXPECT_NO_THROW((void)listed->dump());
  const std::string id = create_tab(h, ws);
  ASSERT_TRUE(terminal_write(h.state, h.call({{"terminalId", id}, {"data", "echo x > started-here\n"}})));
  // The shell wrote to a relative path, so finding the file under the raw folder name proves where
  // it was started.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(h.dir / "projects" / name / "started-here"); }));
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
}

TEST(TerminalRestart, RunningTabUnchangedExitedTabRunsAgain) {
  DesktopHarness h;
  const std::string ws = h.add_workspace("app");
  const std::string id = create_tab(h, ws);
  const auto before = record_of(h, id);
  auto same = terminal_restart(h.state, h.call({{"terminalId", id}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(same) << describe(same);
  // Restarting a running tab gives back the record as it was, and the single shell.started event
  // shows that no second shell was launched.
  EXPECT_EQ(*same, before->serialize());
  EXPECT_EQ(count_events(h, "shell.started"), 1);

  exit_shell(h, id, 2);
  auto bad_size = terminal_restart(h.state, h.call({{"terminalId", id}, {"cols", 1001}, {"rows", 24}}));
  EXPECT_EQ(bad_size.error().ipc().code, "invalid_size");
  auto again = terminal_restart(h.state, h.call({{"terminalId", id}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ((*again)["status"], "running");
  EXPECT_TRUE((*again)["endedAt"].is_null());
  EXPECT_TRUE((*again)["exitCode"].is_null());
  EXPECT_EQ((*again)["position"], before->position);
  // One start from the creation and one from the good restart: the refused size between them
  // started nothing.
  EXPECT_EQ(count_events(h, "shell.started"), 2);
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
  // Only the second run ends by closing; the first exited with code 2 and is not a completed one.
  EXPECT_EQ(count_events(h, "shell.completed"), 1);
}

TEST(TerminalSetActive, OnlyATabOfThatWorkspace) {
  DesktopHarness h;
  const std::string a = h.add_workspace("a");
  const std::string b = h.add_workspace("b");
  const std::string tab_a1 = create_tab(h, a);
  const std::string tab_a2 = create_tab(h, a);
  const std::string tab_b = create_tab(h, b);
  // tab_a2 was created last and is therefore active, so choosing tab_a1 is a visible change.
  ASSERT_TRUE(terminal_set_active(h.state, h.call({{"workspaceId", a}, {"terminalId", tab_a1}})));
  auto other = terminal_set_active(h.state, h.call({{"workspaceId", a}, {"terminalId", tab_b}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().ipc().message, "That terminal no longer exists.");
  // The refused call must leave the earlier choice in place; a tab of another workspace is
  // answered like one that does not exist.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM workspaces WHERE active_terminal_id = '" + tab_a1 + "'"), 1);
  for (const auto& id : {tab_a1, tab_a2, tab_b}) ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
}

TEST(ShellsList, TheDetectedShellsInOrder) {
  DesktopHarness h;
  auto listed = shells_list(h.state, h.call());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), h.core().shells().size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    // Comparing the dumped text of ordered JSON checks the key order as well as the values, and i
    // == 0 makes the first shell the default.
    EXPECT_EQ((*listed)[i].dump(),
              nlohmann::ordered_json(
                  {{"id", h.core().shells()[i].id}, {"name", h.core().shells()[i].name}, {"isDefault", i == 0}})
                  .dump());
  }
}

}  // namespace
