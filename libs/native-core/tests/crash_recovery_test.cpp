// Kills a process holding the core with SIGKILL while its shells run and it writes events, then
// starts again on the same data folder. Restores a copy over the database of a process that writes
// events, then has it quit or kills it, and starts again.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/core_harness.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/runtime.hpp"

extern char** environ;

using namespace zephalt::core;
using namespace zephalt::testing;

namespace {

// A helper program with its standard output read line by line.
class Child {
 public:
  Child(const char* program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stream_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (stream_ != nullptr) std::fclose(stream_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const noexcept { return pid_ > 0 && stream_ != nullptr; }
  // The next line without its end; nothing once the output ended.
  std::optional<std::string> line() {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, stream_) == nullptr) return std::nullopt;
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void kill() const { ::kill(pid_, SIGKILL); }
  // The wait status once it ended.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
};

}  // namespace

TEST(CrashRecovery, KilledMidWriteRestartsCleanly) {
  TempDir data, folders;
  std::filesystem::create_directories(folders / "a");
  std::filesystem::create_directories(folders / "b");

  Child child(ZEPHALT_CRASH_HELPER, {data.path().string(), (folders / "a").string(), (folders / "b").string()});
  ASSERT_TRUE(child.started());

  // Read until enough events were committed while the shells run, then kill mid-stream.
  std::vector<std::string> terminals;
  std::vector<std::int64_t> committed;
  while (committed.size() < 200) {
    auto text = child.line();
    if (!text) break;
    if (text->starts_with("terminal ")) terminals.push_back(text->substr(9));
    if (text->starts_with("seq ")) committed.push_back(std::stoll(text->substr(4)));
    ASSERT_FALSE(text->starts_with("failed")) << *text;
  }
  child.kill();
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(terminals.size(), 2u);
  ASSERT_EQ(committed.size(), 200u);

  std::string last_event_at;
  std::int64_t last_seq = 0;
  {
    auto conn = open_database(data / "zephalt.db").value();
    EXPECT_EQ(conn.query_one("PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); }).value(), "ok");
    auto events = all_events(conn);
    ASSERT_FALSE(events.empty());
    last_seq = events.back().seq;
    std::set<std::int64_t> stored;
    for (const auto& e : events) stored.insert(e.seq);
    for (std::int64_t seq : committed) EXPECT_TRUE(stored.contains(seq)) << "committed event " << seq << " lost";
    last_event_at = conn.query_one("SELECT occurred_at FROM events ORDER BY seq DESC LIMIT 1", {},
                                   [](const Row& r) { return r.text(0); })
                        .value();
  }

  auto core = start_test_core(data.path());
  ASSERT_TRUE(core) << core.error().full_text() << " (the killed process's lock must be gone)";
  std::vector<StoredEvent> after;
  for (auto& e : all_events(**core)) {
    if (e.seq > last_seq) after.push_back(e);
  }
  ASSERT_EQ(event_types(after), (std::vector<std::string>{"app.previous_session_interrupted", "app.started"}));
  EXPECT_EQ(after[0].payload["lastEventAt"], last_event_at);
  DbLock db = (*core)->lock_db();
  for (const auto& id : terminals) {
    auto record = get_terminal(*db, (*core)->terminals(), id).value();
    EXPECT_EQ(record.status, TerminalStatus::EndedByApp) << id;
    EXPECT_TRUE(record.ended_at.has_value());
  }
}

// A backup tool restores a consistent copy over the database while the core records events, the
// copy alone or with a write-ahead log of its own: the core stops writing when it finds the file
// replaced, and whether it then quits as the application does (its connection left open) or is
// killed, the next start opens the copy intact and as it was restored: the old file's log never
// reaches it, and the copy's own log is kept.
TEST(CrashRecovery, ACopyRestoredOverTheDatabaseStartsAsRestored) {
  struct Case {
    std::string ending;
    bool own_log;
  };
  for (const Case& c : {Case{"quit", false}, Case{"kill", false}, Case{"quit", true}, Case{"kill", true}}) {
    SCOPED_TRACE(c.ending + (c.own_log ? ", the copy with its own log" : ", the copy alone"));
    TempDir data;
    const std::filesystem::path database = data / "zephalt.db";
    Child child(ZEPHALT_RESTORE_HELPER, {data.path().string(), c.ending});
    ASSERT_TRUE(child.started());
    // Reads `count` more acknowledged events; false when the helper said anything else.
    auto acknowledge = [&](int count) {
      for (int i = 0; i < count; ++i) {
        auto text = child.line();
        if (!text || !text->starts_with("seq ")) return false;
      }
      return true;
    };

    ASSERT_TRUE(acknowledge(100));
    backup_database(database, data / "copy.db");
    std::vector<StoredEvent> copied;
    {
      auto copy = open_database(data / "copy.db").value();
      copied = all_events(copy);
    }
    ASSERT_FALSE(copied.empty());
    if (c.own_log) {
      write_into_log(data / "copy.db", "INSERT INTO app_meta (key, value, updated_at) VALUES ('restored', 'yes', 't')");
    }
    // The file and its log move on past the copy (automatic checkpoints included) before the copy
    // is renamed over it.
    ASSERT_TRUE(acknowledge(1500));
    if (c.own_log) std::filesystem::rename(data / "copy.db-wal", data / "zephalt.db-wal");
    std::filesystem::rename(data / "copy.db", database);
    std::optional<std::string> said;
    while ((said = child.line()) && said->starts_with("seq ")) {
    }
    ASSERT_EQ(said, "stopped");
    if (c.ending == "kill") {
      child.kill();
      EXPECT_TRUE(WIFSIGNALED(child.wait()));
    } else {
      const int status = child.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    auto core = start_test_core(data.path());
    ASSERT_TRUE(core) << core.error().full_text();
    DbLock db = (*core)->lock_db();
    EXPECT_EQ(db->query_one("PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); }).value(), "ok");
    auto restored = app_meta_get(*db, "restored");
    ASSERT_TRUE(restored) << restored.error().full_text();
    EXPECT_EQ(*restored, c.own_log ? std::optional<std::string>("yes") : std::nullopt);
    std::vector<StoredEvent> stored = all_events(*db);
    ASSERT_EQ(stored.size(), copied.size() + 2);
    for (std::size_t i = 0; i < copied.size(); ++i) {
      ASSERT_EQ(stored[i].seq, copied[i].seq) << i;
      ASSERT_EQ(stored[i].type, copied[i].type) << i;
    }
    EXPECT_EQ(event_types({stored.end() - 2, stored.end()}),
              (std::vector<std::string>{"app.previous_session_interrupted", "app.started"}));
  }
}
