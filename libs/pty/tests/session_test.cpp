// Real shells on real pseudo terminals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/pty_helpers.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/pty/session.hpp"

extern char** environ;

namespace zephalt::pty {
namespace {

using testing::eventually;
using testing::ExitCatcher;
using testing::Recorder;
using testing::scrollback_contains;
using testing::scrollback_of;
using testing::sh_spec;

// The processes of a terminal session that still run (a zombie runs nothing): the session is
// named by its leader's process id.
std::vector<pid_t> session_members(pid_t session) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, group = 0, member_of = 0;
    fields >> state >> parent >> group >> member_of;
    if (member_of == session && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// The number a shell wrote after `tag` ("<tag><number>"), once it did; 0 when it never did.
pid_t reported_number(PtySession& session, const std::string& tag) {
  if (!scrollback_contains(session, tag) || !testing::eventually([&] {
        const std::string text = scrollback_of(session);
        return text.find('\n', text.find(tag)) != std::string::npos;
      })) {
    return 0;
  }
  const std::string text = scrollback_of(session);
  return static_cast<pid_t>(std::atoi(text.c_str() + text.find(tag) + tag.size()));
}

std::shared_ptr<PtySession> must_spawn(PtySpawnSpec launch, PtyExitHandler on_exit = {}) {
  auto session = PtySession::spawn(std::move(launch), std::move(on_exit));
  if (!session) ADD_FAILURE() << "spawn failed: " << session.error().display();
  return session ? *session : nullptr;
}

std::string expected_seq(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

TEST(PtySession, SnapshotPlusStreamHasNoGapAndNoDuplicate) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("seq 1 200000; echo END"), exit.handler());
  ASSERT_TRUE(session);

  // The first subscriber sees the whole output: what came before it in its snapshot, the rest as chunks.
  std::string first_snapshot;
  Recorder whole;
  EXPECT_EQ(session->subscribe(whole.callback(),
                               [&](std::string_view history) {
                                 first_snapshot.assign(history);
                                 return true;
                               }),
            1u);

  // Others subscribe at random moments while the output flows, and after it ended.
  struct Late {
    std::string snapshot;
    Recorder stream;
  };
  std::vector<std::unique_ptr<Late>> late;
  std::mt19937 random(7);
  while (late.size() < 100 && !(whole.ends_with("END\r\n") && late.size() >= 20)) {
    auto subscriber = std::make_unique<Late>();
    session->subscribe(subscriber->stream.callback(), [&](std::string_view history) {
      subscriber->snapshot.assign(history);
      return true;
    });
    late.push_back(std::move(subscriber));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(eventually([&] { return whole.ends_with("END\r\n"); }));
  // The reader hands each chunk to the subscribers one after another: the last chunk may still be on
  // its way to the later ones when the first has it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& subscriber : late) {
      if (!(subscriber->snapshot + subscriber->stream.text()).ends_with("END\r\n")) return false;
    }
    return true;
  })) << "a late subscriber never saw the end of the output";

  const std::string full = first_snapshot + whole.text();
  ASSERT_TRUE(full == expected_seq(200000) + "END\r\n") << "the first subscriber missed or repeated output";
  int joined_midway = 0;
  for (std::size_t i = 0; i < late.size(); ++i) {
    const std::string seen = late[i]->snapshot + late[i]->stream.text();
    EXPECT_LE(late[i]->snapshot.size(), detail::ScrollBack::kLimit);
    EXPECT_TRUE(full.ends_with(seen)) << "subscriber " << i << ": snapshot and stream do not join seamlessly";
    EXPECT_TRUE(seen.ends_with("END\r\n")) << "subscriber " << i;
    if (!late[i]->snapshot.empty() && !late[i]->stream.text().empty()) ++joined_midway;
  }
  std::cout << late.size() << " late subscribers, " << joined_midway << " joined while output flowed\n";
}

TEST(PtySession, SubscriberIdsAndDecliningCallbacks) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("head -c 1 >/dev/null; echo one; head -c 1 >/dev/null; echo two"), exit.handler());
  ASSERT_TRUE(session);
  Recorder declined, once, staying;
  EXPECT_EQ(session->subscribe(declined.callback(), [](std::string_view) { return false; }), 1u);
  EXPECT_EQ(session->subscribe(once.callback(false), [](std::string_view) { return true; }), 2u);
  const std::uint64_t staying_id = session->subscribe(staying.callback(), [](std::string_view) { return true; });
  EXPECT_EQ(staying_id, 3u);
  ASSERT_TRUE(session->write("\n"));
  ASSERT_TRUE(eventually([&] { return staying.text().find("one") != std::string::npos; }));
  const std::size_t once_chunks = once.chunks();
  EXPECT_EQ(once_chunks, 1u) << "a callback that answered false gets nothing more";
  session->unsubscribe(staying_id);
  const std::string before = staying.text();
  ASSERT_TRUE(session->write("\n"));
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(scrollback_contains(*session, "two"));
  EXPECT_EQ(declined.chunks(), 0u);
  EXPECT_EQ(once.chunks(), once_chunks);
  EXPECT_EQ(staying.text(), before) << "unsubscribed";

  // After the end a subscriber still gets the final scroll-back.
  std::string final_history;
  session->subscribe(Recorder().callback(), [&](std::string_view history) {
    final_history.assign(history);
    return true;
  });
  EXPECT_NE(final_history.find("one"), std::string::npos);
  EXPECT_NE(final_history.find("two"), std::string::npos);
}

struct ExitCase {
  const char* script;
  bool stop;
  PtyExitState expected;
  // A stop closes the terminal while the guard ends the session: a shell that takes hang-ups can die
  // of the hang-up before the guard's kill reaches it.
  bool hangup_too = false;
};

TEST(PtySession, ExitStates) {
  const ExitCase cases[] = {
      {"exit 0", false, {true, 0, true, false}},
      {"exit 2", false, {true, 2, false, false}},
      {"kill -KILL $$", false, {true, 128 + SIGKILL, false, false}},
      {"kill -TERM $$", false, {true, 128 + SIGTERM, false, false}},
      {"sleep 60", true, {true, 128 + SIGKILL, false, true}, true},
      {"trap '' HUP TERM; sleep 60", true, {true, 128 + SIGKILL, false, true}},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.script);
    ExitCatcher exit;
    auto session = must_spawn(sh_spec(c.script), exit.handler());
    ASSERT_TRUE(session);
    if (c.stop) {
      session->stop();
      session->stop();  // again before the end is recorded: repeats the kill, still fine
      EXPECT_EQ(session->write("x").error().kind(), PtyError::Kind::Exited);
    }
    const std::optional<PtyExitState> state = exit.wait();
    ASSERT_TRUE(state);
    PtyExitState expected = c.expected;
    if (c.hangup_too && state->code == 128 + SIGHUP) expected.code = 128 + SIGHUP;
    EXPECT_EQ(*state, expected);
    EXPECT_EQ(session->exit_state(), expected);
    EXPECT_EQ(exit.calls(), 1);

    // An ended session: writes answer Exited, resizing and stopping do nothing and succeed.
    EXPECT_EQ(session->write("x").error().kind(), PtyError::Kind::Exited);
    EXPECT_TRUE(session->resize(100, 30));
    session->stop();
    EXPECT_EQ(session->exit_state(), expected);
  }
}

TEST(PtySession, StopEndsBackgroundJobsOfTheSession) {
  ExitCatcher exit;
  // With job control on, the job runs in a process group of its own, and it ignores hang-ups; so
  // do the shell and a job started with nohup.
  auto session = must_spawn(sh_spec("trap '' HUP; set -m; (trap '' HUP; exec sleep 600) & "
                                    "nohup sleep 600 >/dev/null 2>&1 & echo \"job $! $(ps -o pgid= $!) $$\"; sleep 60"),
                            exit.handler());
  ASSERT_TRUE(session);
  const pid_t job = reported_number(*session, "job ");
  ASSERT_GT(job, 0);
  std::istringstream fields(scrollback_of(*session).substr(scrollback_of(*session).find("job ") + 4));
  int job_group = 0, shell = 0;
  fields >> job_group >> job_group >> shell;
  EXPECT_EQ(job_group, job) << "the job should lead its own process group";
  EXPECT_NE(job_group, shell);
  EXPECT_TRUE(eventually([&] { return session_members(shell).size() >= 4; })) << "shell, two jobs, sleep";
  session->stop();
  ASSERT_TRUE(exit.wait());
  // The end is recorded once the whole session has gone.
  EXPECT_EQ(session_members(shell), std::vector<pid_t>{}) << "a process of the session outlived stop";
  for (pid_t left : session_members(shell)) ::kill(left, SIGKILL);
}

TEST(PtySession, CursorQueriesAnsweredAndStrippedWhileNobodyIsAttached) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("stty raw -echo; printf 'A\\033[6nB\\033[6nC'; r=$(head -c 12); "
                                    "printf '%s' \"$r\" | od -An -tx1 | tr -d ' \\n'; printf '.DONE'"),
                            exit.handler());
  ASSERT_TRUE(session);
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(scrollback_contains(*session, ".DONE"));
  EXPECT_EQ(scrollback_of(*session), "ABC1b5b313b31521b5b313b3152.DONE");
}

TEST(PtySession, CursorQueriesPassToAnAttachedTerminal) {
  ExitCatcher exit;
  auto session = must_spawn(
      sh_spec(
          "stty raw -echo; printf R; head -c 1 >/dev/null; printf 'A\\033[6nB'; r=$(head -c 6); printf '<%s>' \"$r\""),
      exit.handler());
  ASSERT_TRUE(session);
  std::string snapshot;
  Recorder attached;
  session->subscribe(attached.callback(), [&](std::string_view history) {
    snapshot.assign(history);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return (snapshot + attached.text()) == "R"; }));
  ASSERT_TRUE(session->write("g"));
  ASSERT_TRUE(eventually([&] { return attached.text().find("A\x1b[6nB") != std::string::npos; }));
  // The terminal answers for itself; had the session answered too, the shell would read that instead.
  ASSERT_TRUE(session->write("zzzzzz"));
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(eventually([&] { return attached.text().ends_with("<zzzzzz>"); }));
  EXPECT_EQ(snapshot + attached.text(), "RA\x1b[6nB<zzzzzz>");
  EXPECT_EQ(scrollback_of(*session), "RAB<zzzzzz>");
}

TEST(PtySession, CursorQuerySplitAcrossTwoReadsIsLeftAlone) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("stty raw -echo; printf 'A\\033[6'; head -c 1 >/dev/null; printf 'nB'; "
                                    "r=$(head -c 6); printf '<%s>' \"$r\""),
                            exit.handler());
  ASSERT_TRUE(session);
  ASSERT_TRUE(scrollback_contains(*session, "A\x1b[6"));
  ASSERT_TRUE(session->write("g"));
  ASSERT_TRUE(scrollback_contains(*session, "nB"));
  ASSERT_TRUE(session->write("zzzzzz"));
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(scrollback_contains(*session, ">"));
  EXPECT_EQ(scrollback_of(*session), "A\x1b[6nB<zzzzzz>");
}

TEST(PtySession, ScrollBackKeepsWholeLinesUpToTheLimit) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("seq 1 300000; printf 'last words'"), exit.handler());
  ASSERT_TRUE(session);
  ASSERT_TRUE(exit.wait());
  // The shell's final output reaches the scroll-back even though the shell ended right after it.
  ASSERT_TRUE(scrollback_contains(*session, "last words"));
  const std::string history = scrollback_of(*session);
  EXPECT_LE(history.size(), detail::ScrollBack::kLimit);
  EXPECT_GT(history.size(), detail::ScrollBack::kLimit - detail::ScrollBack::kLineSearch - 16);
  const int first = std::stoi(history);
  EXPECT_EQ(history, expected_seq(300000).substr(expected_seq(first - 1).size()) + "last words")
      << "the history must begin at a line start";
}

TEST(PtySession, InputBackPressure) {
  ExitCatcher exit;
  PtySpawnSpec launch;
  launch.program = "/bin/sleep";
  launch.args = {"60"};
  launch.cwd = "/tmp";
  auto session = must_spawn(launch, exit.handler());
  ASSERT_TRUE(session);

  // A chunk far larger than the terminal takes in: the writer blocks on it once the echo shows.
  std::string flood;
  while (flood.size() < (1 << 20)) flood += "yyyyyyy\n";
  ASSERT_TRUE(session->write(flood));
  ASSERT_TRUE(scrollback_contains(*session, "yyyyyyy"));

  for (int i = 1; i <= 256; ++i) ASSERT_TRUE(session->write("k")) << "write " << i << " of 256";
  auto refused = session->write("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PtyError::Kind::Busy);
  EXPECT_EQ(session->write("k").error().kind(), PtyError::Kind::Busy);

  session->stop();
  EXPECT_EQ(session->write("k").error().kind(), PtyError::Kind::Exited);
  const std::optional<PtyExitState> state = exit.wait();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->killed);
}

TEST(PtySession, ChildSeesOnlyItsTerminalAndTheGivenEnvironment) {
  // Descriptors and signal settings this process would otherwise pass on.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ::setenv("ZEPHALT_TEST_REMOVED", "gone", 1);
  ::setenv("ZEPHALT_TEST_KEPT", "kept", 1);
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);

  PtySpawnSpec launch = sh_spec(
      "ls -m /proc/$$/fd; "
      // The shell reads its own status itself: while it forks a command, it briefly blocks every
      // signal, and a command reading the shell's status could see that moment.
      "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac; done < "
      "/proc/$$/status; "
      "env | grep '^ZEPHALT_TEST' | sort; pwd; echo DONE");
  launch.cwd = "/";
  launch.env_remove = {"ZEPHALT_TEST_REMOVED"};
  launch.env = {{"ZEPHALT_TEST_SET", "first"}, {"ZEPHALT_TEST_SET", "second"}, {"ZEPHALT_TEST_REMOVED", "again"}};
  ExitCatcher exit;
  auto session = must_spawn(launch, exit.handler());

  ::signal(SIGPIPE, previous_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::unsetenv("ZEPHALT_TEST_REMOVED");
  ::unsetenv("ZEPHALT_TEST_KEPT");
  ASSERT_TRUE(session);
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(scrollback_contains(*session, "DONE"));
  // `ls` runs as a plain command (no pipeline, whose pipe the shell would hold open meanwhile), so
  // it lists exactly the shell's own descriptors.
  EXPECT_EQ(scrollback_of(*session),
            "0, 1, 2\r\n"
            "SigBlk:\t0000000000000000\r\n"
            "SigIgn:\t0000000000000000\r\n"
            "ZEPHALT_TEST_KEPT=kept\r\n"
            "ZEPHALT_TEST_REMOVED=again\r\n"
            "ZEPHALT_TEST_SET=second\r\n"
            "/\r\n"
            "DONE\r\n");
}

// The session threads of this process, by task id.
std::map<std::string, std::string> session_threads() {
  std::map<std::string, std::string> threads;
  for (const auto& [task, name] : testing::threads())
    if (name.starts_with("zephalt-pty")) threads.emplace(task, name);
  return threads;
}

// The session threads that `after` has and `before` had not.
std::map<std::string, std::string> new_threads(const std::map<std::string, std::string>& before,
                                               const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> added;
  for (const auto& entry : after)
    if (!before.contains(entry.first)) added.insert(entry);
  return added;
}

TEST(PtySession, ThreadsEndEvenWhenABackgroundJobHoldsTheTerminal) {
  const auto before = session_threads();
  ExitCatcher exit;
  auto session = must_spawn(
      sh_spec("(trap '' HUP; exec sleep 60) & echo \"job $! $$\"; head -c 1 >/dev/null; echo last-line; exit 3"),
      exit.handler());
  ASSERT_TRUE(session);
  const auto ours = new_threads(before, session_threads());
  EXPECT_EQ(ours.size(), 3u);
  ASSERT_TRUE(session->write("\n"));
  const std::optional<PtyExitState> state = exit.wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, 3u);
  EXPECT_TRUE(eventually([&] {
    const auto now = session_threads();
    return std::none_of(ours.begin(), ours.end(), [&](const auto& entry) { return now.contains(entry.first); });
  })) << "a session thread is still running";
  const std::string history = scrollback_of(*session);
  EXPECT_NE(history.find("last-line"), std::string::npos);
  // The shell's end took the job of its session with it.
  std::istringstream fields(history.substr(history.find("job ") + 4));
  pid_t job = 0, shell = 0;
  fields >> job >> shell;
  ASSERT_GT(shell, 0);
  EXPECT_EQ(session_members(shell), std::vector<pid_t>{});
  if (HasFailure()) ::kill(job, SIGKILL);
}

// What the shell left in the terminal when it ended is delivered whole even when each delivery takes
// longer than the reader's limit for draining a closed terminal (a slow subscriber on a busy machine).
// The shell's last output (6,000 bytes) fits in what the terminal holds unread, so the shell ends
// while the subscriber still holds the chunk before it; a terminal read returns at most 4 KiB, so
// that output takes at least two reads after the end.
TEST(PtySession, ASlowSubscriberStillGetsTheLastOutput) {
  struct Seen {
    std::mutex mutex;
    std::string text;
    std::atomic<bool> started{false};
    bool has(std::string_view part) {
      std::lock_guard lock(mutex);
      return text.find(part) != std::string::npos;
    }
  };
  const auto seen = std::make_shared<Seen>();
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("echo start; head -c 1 >/dev/null; head -c 6000 /dev/zero | tr '\\0' x; "
                                    "echo; echo END"),
                            exit.handler());
  ASSERT_TRUE(session);
  // The subscriber holds its own share of what it writes to, so a failed check that ends the test
  // early leaves nothing dangling for the reader thread.
  session->subscribe(
      [seen, exit](std::string_view chunk) {
        // The first chunk after the input waits until the shell has ended; every chunk then takes
        // longer to hand on than the whole drain may last.
        if (seen->started.load()) {
          if (exit.calls() == 0) {
            EXPECT_TRUE(exit.wait());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        std::lock_guard lock(seen->mutex);
        seen->text.append(chunk);
        return true;
      },
      [seen](std::string_view history) {
        std::lock_guard lock(seen->mutex);
        seen->text.assign(history);
        return true;
      });
  ASSERT_TRUE(eventually([&] { return seen->has("start"); }));
  seen->started = true;
  ASSERT_TRUE(session->write("\n"));
  ASSERT_TRUE(exit.wait());
  ASSERT_TRUE(eventually([&] { return seen->has("END\r\n"); })) << "the shell's last output was lost";
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->text.ends_with("END\r\n"));
  EXPECT_EQ(std::count(seen->text.begin(), seen->text.end(), 'x'), 6000);
}

TEST(PtySession, ThreadNamesFitTheSystemLimit) {
  const auto before = session_threads();
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("head -c 1 >/dev/null"), exit.handler());
  ASSERT_TRUE(session);
  std::vector<std::string> names;
  for (const auto& entry : new_threads(before, session_threads())) names.push_back(entry.second);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zephalt-pty-rea", "zephalt-pty-wai", "zephalt-pty-wri"}));
  ASSERT_TRUE(session->write("\n"));
  ASSERT_TRUE(exit.wait());
}

TEST(PtySession, Resize) {
  ExitCatcher exit;
  auto session = must_spawn(sh_spec("head -c 1 >/dev/null; stty size"), exit.handler());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->resize(132, 50));
  ASSERT_TRUE(session->write("\n"));
  ASSERT_TRUE(exit.wait());
  EXPECT_TRUE(scrollback_contains(*session, "50 132"));
  EXPECT_TRUE(session->resize(10, 10)) << "no terminal any more: nothing to do";
}

TEST(PtySession, SpawnValidation) {
  zephalt::testing::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string deleted = dir + "/deleted-shell";
  std::ofstream(deleted) << "#!/bin/sh\n";
  std::filesystem::remove(deleted);
  const std::string not_executable = dir + "/plain-file";
  std::ofstream(not_executable) << "text\n";

  struct Case {
    std::string program;
    std::string cwd;
    std::string text;  // what follows "could not start the terminal: " (a prefix for system texts)
  };
  const Case cases[] = {
      {"bin/sh", "/tmp", "the shell must be given as an absolute path"},
      {"/tmp", "/tmp", "the shell is not a program file"},
      {deleted, "/tmp", "the shell program no longer exists; choose another shell"},
      {"/bin/sh", dir + "/missing", "could not enter the working folder " + dir + "/missing: "},
      {not_executable, "/tmp", "could not run " + not_executable + ": "},
  };
  auto log_guard = core::log::init_logging(dir + "/logs");
  ASSERT_TRUE(log_guard) << log_guard.error().full_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto released = std::make_shared<int>(0);
    PtySpawnSpec launch;
    launch.program = c.program;
    launch.cwd = c.cwd;
    auto session = PtySession::spawn(launch, [released](PtyExitState) { ++*released; });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), PtyError::Kind::Spawn);
    EXPECT_TRUE(session.error().text().starts_with(c.text)) << session.error().text();
    EXPECT_TRUE(session.error().display().starts_with("could not start the terminal: " + c.text));
    EXPECT_EQ(released.use_count(), 1) << "the exit handler is released";
    EXPECT_EQ(*released, 0) << "and never runs";
  }
  ASSERT_TRUE(core::log::flush_for_testing());
  log_guard->release();

  // Only the relative path is logged: one WARN record with no field but its event.
  std::vector<nlohmann::json> records;
  for (const auto& file : std::filesystem::directory_iterator(dir + "/logs")) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record["target"] == "zephalt_pty") records.push_back(record);
    }
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["fields"], (nlohmann::json{{"event", "pty.program_not_absolute"}}));
}

// ---- the death of the host

constexpr const char* kShellHostVariable = "ZEPHALT_PTY_SHELL_HOST";

// The host that gets killed: starts five shells, the first two ignoring hang-ups, with a job in a
// process group of its own and a job started with nohup that ignore them too, each shell waiting
// for a command in the foreground; reports the shells' process ids (their sessions) on descriptor 3
// and waits to be killed.
TEST(KilledShellHost, StartsShellsUntilKilled) {
  if (std::getenv(kShellHostVariable) == nullptr) GTEST_SKIP() << "run by PtySession.SessionsEndWithTheirHost";
  std::vector<std::shared_ptr<PtySession>> sessions;
  std::string line;
  for (int i = 0; i < 5; ++i) {
    PtySpawnSpec launch = sh_spec(i < 2 ? "trap '' HUP; set -m; (trap '' HUP; exec sleep 600) & "
                                          "nohup sleep 600 >/dev/null 2>&1 & echo \"shell $$\"; sleep 600; echo done"
                                        : "echo \"shell $$\"; sleep 600; echo done");
    launch.program = "/bin/bash";
    sessions.push_back(must_spawn(launch));
    ASSERT_TRUE(sessions.back());
    const pid_t shell = reported_number(*sessions.back(), "shell ");
    ASSERT_GT(shell, 0);
    line += std::to_string(shell) + " ";
  }
  line += "\n";
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  while (true) ::pause();
}

TEST(PtySession, SessionsEndWithTheirHost) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=KilledShellHost.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text{std::string(kShellHostVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t host = -1;
  ASSERT_EQ(::posix_spawn(&host, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  std::string line;
  char c = 0;
  for (pollfd ready{report[0], POLLIN, 0};
       ::poll(&ready, 1, 180'000) == 1 && ::read(report[0], &c, 1) == 1 && c != '\n';) {
    line += c;
  }
  ::close(report[0]);
  std::istringstream fields(line);
  std::vector<pid_t> shells;
  for (pid_t shell = 0; fields >> shell;) shells.push_back(shell);
  if (shells.size() != 5u) {
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    FAIL() << "the host never reported its shells: " << line;
  }
  // Shell and foreground sleep; the two that ignore hang-ups also run their two jobs.
  for (std::size_t i = 0; i < shells.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return session_members(shells[i]).size() >= (i < 2 ? 4u : 2u); }))
        << "shell " << i << " has " << session_members(shells[i]).size() << " processes";
  }

  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ::waitpid(host, nullptr, 0);
  std::vector<pid_t> left;
  const bool ended = eventually(
      [&] {
        left.clear();
        for (pid_t shell : shells) std::ranges::copy(session_members(shell), std::back_inserter(left));
        return left.empty();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(ended) << left.size() << " processes of the host's shells outlived it";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace zephalt::pty
