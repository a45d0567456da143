// Kills a process holding the core with SIGKILL while its shells run and it writes events, then
// starts again on the same data folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/core_harness.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/runtime.hpp"

extern char** environ;

using namespace zephalt::core;
using namespace zephalt::testing;

TEST(CrashRecovery, KilledMidWriteRestartsCleanly) {
  TempDir data, folders;
  std::filesystem::create_directories(folders / "a");
  std::filesystem::create_directories(folders / "b");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string data_arg = data.path().string(), a = (folders / "a").string(), b = (folders / "b").string();
  std::vector<char*> argv{const_cast<char*>(ZEPHALT_CRASH_HELPER), const_cast<char*>(data_arg.c_str()),
                          const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, ZEPHALT_CRASH_HELPER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Read until enough events were committed while the shells run, then kill mid-stream.
  FILE* stream = ::fdopen(out[0], "r");
  std::vector<std::string> terminals;
  std::vector<std::int64_t> committed;
  char line[256];
  while (committed.size() < 200 && std::fgets(line, sizeof line, stream) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with("terminal ")) terminals.push_back(text.substr(9));
    if (text.starts_with("seq ")) committed.push_back(std::stoll(text.substr(4)));
    ASSERT_FALSE(text.starts_with("failed")) << text;
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::fclose(stream);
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
