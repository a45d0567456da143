/*
 * Runs folder validation, display paths and the workspace calls against real directories and a
 * started core with its database. The two folder tests feed table rows through walk, setting HOME
 * and USERPROFILE for each row, then check cases that need their own setup. The workspace tests
 * each build a WorkspaceHarness, which points HOME at a temporary folder before it starts the core
 * and counts the events published. The environment and the fake clock belong to the whole process,
 * so what one test sets stays in force until something sets it again.
 */
#include "zephalt/core/workspaces.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "support/core_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/runtime.hpp"

using namespace zephalt::core;
using namespace zephalt::testing;

namespace {

// Replaces every {t}, so "ok {t}/home" with the root /tmp/x becomes "ok /tmp/x/home". The search
// starts from the front after each replacement, so the root must not contain {t} itself or the
// loop would not end.
std::string fill(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, root);
  return text;
}

// A cell holding "-" removes the variable, while an empty cell sets it to the empty string, so the
// tables can tell the two cases apart.
void set_or_unset(const char* name, const std::string& value) {
  if (value == "-") {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

// A row with the wrong number of columns ends the whole table, because the assertion returns from
// walk before the row can index a missing cell. A fatal assertion inside the row callback returns
// from that callback alone, so the later rows still run.
template <typename F>
void walk(const char* file, std::size_t columns, F&& row) {
  for (const auto& [line_no, cols] : read_table(file)) {
    ASSERT_EQ(cols.size(), columns) << file << " line " << line_no;
    SCOPED_TRACE(std::string(file) + " line " + std::to_string(line_no));
    row(cols);
  }
}

}  // namespace

TEST(WorkspaceFolder, CheckTable) {
  TempDir tmp;
  // The temporary folder may itself be reached through a link. The expected paths are built from
  // this root, so it has to be canonical to match the answers.
  const auto t = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(t / "home/bob/src/app");
  // On a case-sensitive file system this is a second folder, whose name differs from home/bob in
  // case alone.
  std::filesystem::create_directories(t / "home/Bob");
  std::ofstream(t / "home/bob/notes.txt") << "x";
  std::filesystem::create_directory_symlink(t / "home/bob/src/app", t / "linked");
  std::filesystem::create_directory_symlink(t / "home/bob", t / "homelink");
  // The columns are a label, HOME, USERPROFILE, the folder to check and the expected outcome.
  walk("workspace_folder_cases.tsv", 5, [&](const std::vector<std::string>& c) {
    SCOPED_TRACE(c[0]);
    set_or_unset("HOME", fill(c[1], t.string()));
    set_or_unset("USERPROFILE", fill(c[2], t.string()));
    auto checked = validate_workspace_folder(fill(c[3], t.string()));
    const std::string expected = fill(c[4], t.string());
    // An expected cell is either "ok " and the resulting path, where substr(3) drops the marker,
    // or the bare error code.
    if (expected.starts_with("ok ")) {
      ASSERT_TRUE(checked) << checked.error().full_text();
      EXPECT_EQ(checked->string(), expected.substr(3));
    } else {
      ASSERT_FALSE(checked) << checked->string();
      EXPECT_EQ(checked.error().code(), expected);
    }
  });
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", (t / "home/bob").c_str(), 1);
  // The rows leave HOME as the last of them set it, so it is fixed again first; home/bob is
  // refused only while it is the home folder.
  EXPECT_EQ(validate_workspace_folder(t / "home/bob").error().message(),
            "Choose a project folder, not a whole drive or your home folder.");
  EXPECT_EQ(validate_workspace_folder(t / "missing").error().message(),
            "That folder doesn't exist or can't be opened.");
  EXPECT_NE(validate_workspace_folder(t / "missing").error().source(), nullptr) << "the system error is the cause";
  EXPECT_EQ(validate_workspace_folder(t / "home/bob/notes.txt").error().message(), "Choose a folder, not a file.");
}

TEST(WorkspaceFolder, DisplayPathTable) {
  // The columns are HOME, USERPROFILE, the path and its display text, used as written without
  // fill.
  walk("display_path_cases.tsv", 4, [&](const std::vector<std::string>& c) {
    set_or_unset("HOME", c[0]);
    set_or_unset("USERPROFILE", c[1]);
    EXPECT_EQ(display_path(c[2]), c[3]) << c[2];
  });
  // The home and the path are compared in their canonical forms: a home reached through a link
  // still shows "~", and a name that is not UTF-8 shows repaired.
  TempDir tmp;
  const auto real = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(real / "home/bob/src/caf\xe9");
  std::filesystem::create_directory_symlink(real / "home/bob", real / "homelink");
  ::setenv("HOME", (real / "homelink").c_str(), 1);
  EXPECT_EQ(display_path(real / "home/bob/src"), "~/src");
  EXPECT_EQ(display_path(real / "home/bob"), "~");
  // The single byte e9 is not valid UTF-8 on its own, so it shows as U+FFFD, which takes the three
  // bytes ef bf bd.
  EXPECT_EQ(display_path(real / "home/bob/src/caf\xe9"), "~/src/caf\xef\xbf\xbd");
  ::setenv("HOME", (real / "home/bob").c_str(), 1);
  EXPECT_EQ(display_path(real / "homelink/src"), "~/src") << "a path through a link to the home";
  // The parent of the home is not below it, so it gets no "~" and shows as the full path.
  EXPECT_EQ(display_path(real / "home"), to_valid_utf8((real / "home").string()));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work").string(), "C:\\work");
  // For a network share, dropping the prefix is not enough: "UNC\" goes too and the two leading
  // backslashes are put back.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share").string(), "\\\\server\\share");
  EXPECT_EQ(strip_verbatim_prefix("/home/bob").string(), "/home/bob");
}

// Member order matters. The log capture needs the logs folder, and destruction runs in reverse, so
// the core goes before the log capture and the temporary folders.
struct WorkspaceHarness {
  FakeClock clock{{1'741'338'303, 0}};
  // Starts at the same second as the clock, so the first tick moves time to 1741338304.
  std::int64_t seconds = 1'741'338'303;
  TempDir data, home, logs;
  LogCapture log{logs.path()};
  std::shared_ptr<CoreRuntime> core;
  int published = 0;
  // Optional because the subscription needs a started core, which exists only in the constructor
  // body, and because the destructor has to end it early.
  std::optional<BusSubscription> counting;
  WorkspaceHarness() {
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", home.path().c_str(), 1);
    core = start_test_core(data.path()).value();
    counting.emplace(core->events(), [this](const events::EventEnvelope&) {
      ++published;
      return true;
    });
  }
  // Waits until the harness holds the last reference, so the core is destroyed here, while its
  // data folder still exists, and not later by whoever held on to it.
  ~WorkspaceHarness() {
    // The callback writes to this object, so the subscription ends before anything else is torn
    // down.
    counting.reset();
    // An exit handler of a shell of the test lets go of the core as it returns.
    EXPECT_TRUE(eventually([&] { return core.use_count() == 1; }));
  }
  // The home is made canonical before the name is added, so the path compares equal to a stored
  // root. A folder that already exists is simply returned.
  std::filesystem::path folder(const std::string& name) {
    auto path = std::filesystem::canonical(home.path()) / name;
    std::filesystem::create_directories(path);
    return path;
  }
  void tick() { FakeClock::set({++seconds, 0}); }
  // Reads the stored id straight from the database, so the tests check what was saved; nullopt
  // means that no workspace is active.
  std::optional<std::string> active() {
    DbLock db = core->lock_db();
    return app_meta_get(*db, kMetaActiveWorkspaceId).value();
  }
};

TEST(Workspaces, OpenNewAndKnownFolders) {
  WorkspaceHarness h;
  const auto app = h.folder("src/app");
  auto created = open_workspace(*h.core, app).value();
  EXPECT_EQ(created.name, "app");
  EXPECT_EQ(created.root_path, app.string());
  EXPECT_EQ(created.display_path, "~/src/app");
  EXPECT_TRUE(created.available);
  EXPECT_EQ(created.created_at, created.last_opened_at);
  EXPECT_EQ(h.active(), created.id);

  std::filesystem::create_directory_symlink(app, h.home.path() / "shortcut");
  // The directory moves away and a new one takes its path, so the next open can match only by
  // path, not by the identity of the directory. The link now leads to the new one.
  std::filesystem::rename(app, h.folder("src") / "app-renamed");
  std::filesystem::create_directories(app);  // same path again: a known folder
  // Without this step the second open would carry the same time as the first, and the later-than
  // check would fail.
  h.tick();
  auto again = open_workspace(*h.core, h.home.path() / "shortcut").value();
  EXPECT_EQ(again.id, created.id) << "a link leads to the same workspace";
  EXPECT_EQ(again.name, "app");
  EXPECT_EQ(again.created_at, created.created_at);
  EXPECT_GT(again.last_opened_at, created.last_opened_at);

  h.tick();
  auto other = open_workspace(*h.core, h.folder("other")).value();
  h.tick();
  auto reopened = open_workspace(*h.core, app).value();
  EXPECT_EQ(h.active(), reopened.id);

  auto events = all_events(*h.core);
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    if (e.type.starts_with("workspace.")) kinds.push_back(e.type);
  }
  // A first open records "workspace.created" alone, without an "opened" beside it, so four opens
  // give four events.
  EXPECT_EQ(kinds, (std::vector<std::string>{"workspace.created", "workspace.opened", "workspace.created",
                                             "workspace.opened"}));
  // An ordered_json keeps its insertion order, so comparing the dumps checks the order of the keys
  // as well as their values.
  EXPECT_EQ(events.back().payload.dump(), nlohmann::ordered_json({{"name", "app"}, {"workspaceId", created.id}}).dump())
      << "stored with keys in ascending order";
  EXPECT_EQ(events.back().workspace_id, created.id);
  EXPECT_EQ(h.published, 4);
  // The log uses one name for first and repeated opens, unlike the events, and tells them apart by
  // the "created" field.
  auto logged = h.log.named("workspace.opened");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0]["fields"]["created"], true);
  EXPECT_EQ(logged[1]["fields"]["created"], false);
  EXPECT_EQ(logged[0]["target"], "zephalt_core::workspaces");

  auto listed = list_workspaces(*h.core).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, created.id) << "most recently opened first";
  EXPECT_EQ(listed[1].id, other.id);
  // Comparing dumps also fixes the key order, and shows that a missing active terminal is written
  // as null, not left out.
  EXPECT_EQ(listed[1].to_json().dump(), nlohmann::ordered_json({{"id", other.id},
                                                                {"name", "other"},
                                                                {"rootPath", other.root_path},
                                                                {"displayPath", "~/other"},
                                                                {"createdAt", other.created_at},
                                                                {"lastOpenedAt", other.last_opened_at},
                                                                {"activeTerminalId", nullptr},
                                                                {"available", true}})
                                            .dump());
  // No workspace call runs between the deletion and the listing, so availability has to be worked
  // out when the list is read.
  std::filesystem::remove_all(h.home.path() / "other");
  EXPECT_FALSE(list_workspaces(*h.core).value()[1].available) << "a deleted folder stays listed";

  auto too_broad = open_workspace(*h.core, h.home.path());
  EXPECT_EQ(too_broad.error().code(), "folder_too_broad");
  EXPECT_EQ(h.published, 4) << "a refused folder records nothing";

  // Opened at the same moment: the more recently created workspace comes first.
  FakeClock::set({h.seconds, 0});
  // The clock still shows the last tick, when app was reopened, so "third" ties with app. The
  // folder "other" was opened one second earlier and stays last.
  auto same_moment = open_workspace(*h.core, h.folder("third")).value();
  auto tied = list_workspaces(*h.core).value();
  ASSERT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied[0].last_opened_at, tied[1].last_opened_at);
  EXPECT_EQ(tied[0].id, same_moment.id);
  EXPECT_EQ(tied[1].id, created.id);
  EXPECT_EQ(tied[2].id, other.id);
}

// Folders whose own name, or whose parent's name, is not UTF-8: they open, their name, root text
// and display path are the repaired text, the stored root keeps the bytes that reopen the same
// folder, and every record still writes as JSON.
TEST(Workspaces, FoldersWhoseNamesAreNotUtf8) {
  WorkspaceHarness h;
  const auto own = h.folder("caf\xe9");         // Latin-1 e-acute: not UTF-8
  const auto other = h.folder("caf\xff");       // repairs to the same text as the first
  const auto nested = h.folder("bad\xfe/app");  // only the parent's name is broken
  const std::string replacement = "\xef\xbf\xbd";

  auto first = open_workspace(*h.core, own).value();
  EXPECT_EQ(first.name, "caf" + replacement);
  EXPECT_EQ(first.root_path, own.string()) << "the stored root is the folder's own bytes";
  EXPECT_EQ(first.display_path, "~/caf" + replacement);
  EXPECT_TRUE(first.available);
  auto second = open_workspace(*h.core, other).value();
  EXPECT_NE(second.id, first.id) << "two folders whose names repair alike are two workspaces";
  auto inner = open_workspace(*h.core, nested).value();
  EXPECT_EQ(inner.name, "app");
  EXPECT_EQ(inner.display_path, "~/bad" + replacement + "/app");
  // Puts this reopen later than the three opens above, which makes the first folder listed[0]
  // below.
  h.tick();
  EXPECT_EQ(open_workspace(*h.core, own).value().id, first.id) << "the stored root finds the same folder again";

  auto listed = list_workspaces(*h.core).value();
  ASSERT_EQ(listed.size(), 3u);
  for (const Workspace& workspace : listed) {
    EXPECT_TRUE(workspace.available) << workspace.id;
    const std::string text = workspace.to_json().dump();  // throws on text that is not UTF-8
    EXPECT_TRUE(is_valid_utf8(text));
  }
  const auto json = listed[0].to_json();
  // Only the JSON form is repaired. This text cannot lead back to the folder, since the one ending
  // in ff repairs to the same text.
  EXPECT_EQ(json["rootPath"], to_valid_utf8(own.string()));
  for (const auto& e : all_events(*h.core)) EXPECT_TRUE(is_valid_utf8(e.payload.dump())) << e.type;
}

// A running terminal blocks removal and changes nothing; once it has exited the removal goes
// through, takes its rows with it and releases the session.
TEST(Workspaces, RemoveWithRunningAndExitedTerminals) {
  WorkspaceHarness h;
  auto doomed = open_workspace(*h.core, h.folder("doomed")).value();
  auto kept = open_workspace(*h.core, h.folder("kept")).value();
  SeededTerminal seeded;
  SessionHandle session;
  {
    // Held while the rows are seeded and the session is started and registered, then released at
    // the end of the block, before the workspace calls, which are given only the core.
    DbLock db = h.core->lock_db();
    seeded = seed_terminal(*db, doomed.root_path, doomed.id);
    (void)seed_terminal(*db, doomed.root_path, doomed.id);  // a row with no session in this process
    auto tx = Transaction::begin(*db).value();
    // The script waits for a line of input, so the terminal keeps running until the test sends
    // one.
    auto started = start_terminal_session(*h.core, *db, seeded.terminal_id, doomed.id, doomed.root_path,
                                          script_shell("read line"), 80, 24)
                       .value();
    tx.commit().value();
    // The session is registered only after its transaction has committed, under the generation it
    // was started with.
    h.core->terminals().insert(seeded.terminal_id, started.generation, started.session);
    // This handle outlives the removal, so the later nullptr check shows that the registry let go
    // of the session, not that the session was destroyed.
    session = started.session;
  }
  const auto events_before = all_events(*h.core).size();
  auto blocked = remove_workspace(*h.core, doomed.id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), "terminals_running");
  EXPECT_EQ(blocked.error().message(), "Close this workspace's running terminals before removing it.");
  // A refused removal must leave no event behind, so the count has to match the one taken just
  // before.
  EXPECT_EQ(all_events(*h.core).size(), events_before);
  EXPECT_EQ(list_workspaces(*h.core).value().size(), 2u);

  // The newline completes the read, and the shell then exits by itself.
  ASSERT_TRUE(write_terminal_input(h.core->terminals(), seeded.terminal_id, "\n"));
  // The exit is recorded some time after the write returns, so removing the workspace without this
  // wait would race with the running check.
  ASSERT_TRUE(eventually([&] { return end_recorded(*h.core, seeded.terminal_id); }));
  // The second seeded row, which has no session, does not block the removal, and it is deleted
  // along with the exited one.
  ASSERT_TRUE(remove_workspace(*h.core, doomed.id));
  EXPECT_EQ(h.core->terminals().get(seeded.terminal_id), nullptr) << "the exited session is released";
  {
    DbLock db = h.core->lock_db();
    EXPECT_TRUE(workspace_terminal_ids(*db, doomed.id).value().empty()) << "rows go with the workspace";
  }
  EXPECT_EQ(h.active(), kept.id) << "another workspace stays active";
  EXPECT_EQ(all_events(*h.core).back().type, "workspace.removed");

  ASSERT_TRUE(remove_workspace(*h.core, kept.id));
  EXPECT_EQ(h.active(), std::nullopt) << "removing the active workspace clears it";
  // A well-formed id with no workspace and a malformed id give different codes, so a repeated
  // removal reports "not_found".
  EXPECT_EQ(remove_workspace(*h.core, kept.id).error().code(), "not_found");
  EXPECT_EQ(remove_workspace(*h.core, "not-an-id").error().code(), "invalid_id");
}
