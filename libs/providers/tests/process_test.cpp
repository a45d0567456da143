#include "zephalt/providers/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "support/cells.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/platform/guard.hpp"
#include "zephalt/base/platform/proc.hpp"

namespace zephalt::providers {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

std::vector<std::string> split_items(const std::string& cell) {
  if (cell.empty()) return {};
  return testing::split_fields(cell, " | ");
}

std::vector<OutputLine> expected_items(const std::string& cell) {
  std::vector<OutputLine> items;
  for (const std::string& item : split_items(cell)) {
    if (item == "end") {
      items.push_back({OutputLine::End{}});
    } else if (item.starts_with("too_long:")) {
      items.push_back({OutputLine::TooLong{std::strtoull(item.c_str() + 9, nullptr, 10)}});
    } else {
      items.push_back({OutputLine::Line{testing::expand_cell(std::string_view(item).substr(5))}});
    }
  }
  return items;
}

std::string describe(const OutputLine& line) {
  if (const auto* l = std::get_if<OutputLine::Line>(&line.value)) {
    return "line(" + std::to_string(l->text.size()) + "):" + l->text.substr(0, 40);
  }
  if (const auto* t = std::get_if<OutputLine::TooLong>(&line.value)) return "too_long:" + std::to_string(t->bytes);
  return "end";
}

void expect_items(const std::vector<OutputLine>& got, const std::vector<OutputLine>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == want[i]) << where << " item " << i << ": got " << describe(got[i]) << ", want "
                                   << describe(want[i]);
}

// A skipped line's first and last bytes, against the line as written.
void expect_edges(const std::vector<OutputLine>& got, const std::string& all, const std::string& where) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size() && at < all.size(); ++i) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view raw = std::string_view(all).substr(at, end - at);
    at = end + 1;
    const auto* skipped = std::get_if<OutputLine::TooLong>(&got[i].value);
    if (skipped == nullptr) continue;
    EXPECT_TRUE(skipped->head == raw.substr(0, kLineEdgeBytes)) << where << " item " << i << ": head";
    EXPECT_TRUE(skipped->tail == raw.substr(raw.size() - kLineEdgeBytes)) << where << " item " << i << ": tail";
  }
}

TEST(StdoutReader, SplitsByteStreamsIntoLines) {
  const auto rows = testing::read_table("line_reader.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string where = "line_reader.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 2u) << where;
    const auto want = expected_items(row.cells[1]);
    std::string all;
    std::vector<std::string> chunks;
    for (const std::string& chunk : split_items(row.cells[0])) {
      chunks.push_back(testing::expand_cell(chunk));
      all += chunks.back();
    }

    // The splitter, fed the chunks as the reads would deliver them (a chunk larger than the room
    // in several reads).
    // Both channels hold a whole row: its lines are received once all were sent.
    auto fed = std::make_shared<LineChannel>(kUnbounded);
    LineSplitter splitter;
    for (std::string_view chunk : chunks) {
      while (!chunk.empty()) {
        const std::span<char> room = splitter.room();
        const std::size_t count = std::min(room.size(), chunk.size());
        std::copy_n(chunk.data(), count, room.data());
        ASSERT_TRUE(splitter.commit(count, *fed)) << where;
        chunk.remove_prefix(count);
      }
    }
    ASSERT_TRUE(splitter.finish(*fed)) << where;
    ASSERT_TRUE(fed->send({OutputLine::End{}})) << where;
    std::vector<OutputLine> got;
    while (got.empty() || !std::holds_alternative<OutputLine::End>(got.back().value)) got.push_back(fed->receive());
    expect_items(got, want, where + " (splitter)");
    expect_edges(got, all, where + " (splitter)");

    // The reader over a real pipe, whatever sizes its reads get.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1], &all] {
      std::size_t done = 0;
      while (done < all.size()) {
        const ssize_t wrote = ::write(fd, all.data() + done, all.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
    auto channel = std::make_shared<LineChannel>(kUnbounded);
    stdout_reader(Fd(fds[0]), channel);
    writer.join();
    std::vector<OutputLine> read;
    while (true) {
      read.push_back(channel->receive());
      if (std::holds_alternative<OutputLine::End>(read.back().value)) break;
    }
    expect_items(read, want, where + " (pipe)");
    expect_edges(read, all, where + " (pipe)");
  }
}

// A receiver that falls behind by a varying number of reads, then catches up: the blocks it has
// cut come back for later reads, and no line shows bytes of an earlier one.
TEST(LineChannel, BlocksCutByALaggingReceiverServeLaterReads) {
  auto channel = std::make_shared<LineChannel>();
  LineSplitter splitter;
  int serial = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> sent;
    for (int read = 0; read < 1 + round % 13; ++read) {
      // One read: whole lines of varying length.
      std::string bytes;
      while (bytes.size() < 40'000) {
        const int n = serial++;
        sent.push_back(std::to_string(n) + std::string(static_cast<std::size_t>(n * 7919 % 3000), 'a' + round % 26));
        bytes += sent.back() + '\n';
      }
      const std::span<char> room = splitter.room();
      ASSERT_LE(bytes.size(), room.size());
      std::copy(bytes.begin(), bytes.end(), room.data());
      ASSERT_TRUE(splitter.commit(bytes.size(), *channel));
    }
    for (const std::string& want : sent) {
      const OutputLine got = channel->receive();
      const auto* line = std::get_if<OutputLine::Line>(&got.value);
      ASSERT_NE(line, nullptr) << "round " << round;
      ASSERT_EQ(line->text, want) << "round " << round;
    }
  }
}

// A sender that finds the channel full waits until the receiver takes an item (its line then goes
// in) or closes (it then learns that nobody receives).
TEST(LineChannel, AFullChannelHoldsItsSenderUntilTheReceiverTakesOrCloses) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "taken");
    const std::string text(1'000, 'a');
    auto channel = std::make_shared<LineChannel>(3'000);
    ASSERT_TRUE(channel->send({OutputLine::Line{text}}));
    ASSERT_TRUE(channel->send({OutputLine::Line{text}}));
    // A thread of its own, left behind if the send never returns, so the test fails in bounded time.
    std::promise<bool> promise;
    std::future<bool> sent = promise.get_future();
    std::thread([channel, text, promise = std::move(promise)]() mutable {
      promise.set_value(channel->send({OutputLine::Line{text}}));
    }).detach();
    EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout);
    if (close) {
      channel->close_receiver();
    } else {
      EXPECT_EQ(channel->receive(), (OutputLine{OutputLine::Line{text}}));
    }
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sent.get(), !close);
  }
}

TEST(StdoutReader, StopsWhenNobodyReceives) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = std::make_shared<LineChannel>();
  channel->close_receiver();
  ASSERT_EQ(::write(fds[1], "a\nb\n", 4), 4);
  // The writer end stays open: only the closed receiver can end the reader.
  stdout_reader(Fd(fds[0]), channel);
  ::close(fds[1]);
}

TEST(StderrTail, KeepsTheLastBytesAndRedactsText) {
  StderrTail tail;
  std::string written;
  for (int i = 0; i < 20'000; ++i) written += static_cast<char>('a' + i % 26);
  for (std::size_t at = 0; at < written.size(); at += 3'000) tail.append(std::string_view(written).substr(at, 3'000));
  EXPECT_EQ(tail.bytes(), written.substr(20'000 - 16'384));

  StderrTail big;
  big.append(written);
  EXPECT_EQ(big.bytes(), written.substr(20'000 - 16'384));

  StderrTail secret;
  secret.append("failed \xff: -----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter");
  EXPECT_EQ(stderr_text(secret), "failed \xef\xbf\xbd: [REDACTED]\nafter");
}

TEST(TerminalControls, TableOfOutputs) {
  const auto rows = testing::read_table("terminal_controls.tsv");
  for (const auto& row : rows) {
    const std::string where = "terminal_controls.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 2u) << where;
    EXPECT_EQ(strip_terminal_controls(testing::expand_cell(row.cells[0])), testing::expand_cell(row.cells[1])) << where;
  }
}

TEST(StderrTail, TextHasNoTerminalControlsAndNoSecretSplitByThem) {
  StderrTail tail;
  tail.append("\x1b[31mError:\x1b[0m key sk-ant-api03-\x1b[1mabcdefghijklmnopqrstuvwxyz0123456789\x1b[0m\n");
  const std::string text = stderr_text(tail);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Error: key ")) << text;
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << text;
}

TEST(ProcessError, DisplayTexts) {
  EXPECT_EQ(ProcessError::spawn(ENOENT).display(), "the program could not be started: No such file or directory");
  EXPECT_EQ(ProcessError::timed_out(15s).display(), "the program did not finish within 15s");
  EXPECT_EQ(ProcessError::timed_out(1500ms).display(), "the program did not finish within 1.5s");
  EXPECT_EQ(ProcessError::timed_out(300ms).display(), "the program did not finish within 300ms");
  EXPECT_EQ(ProcessError::wait(ECHILD).display(), "waiting for the program failed: No child processes");
  EXPECT_EQ(ProcessError::write(EPIPE).display(), "writing to the program failed: Broken pipe");
  EXPECT_EQ(ProcessError::input_closed().display(), "the program's input is closed");
}

ChildCommand helper(std::vector<std::string> args) {
  return ChildCommand{ZEPHALT_TEST_CHILD, std::move(args), {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
}

// Everything the child writes to the pipe until it closes it.
std::string read_to_end(Fd fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

std::map<std::string, std::string> report_of(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    fields[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return fields;
}

// Waits (up to a minute) for a process that is not our child to end; true when it did.
bool ends(int pidfd) {
  pollfd watch{pidfd, POLLIN, 0};
  return ::poll(&watch, 1, 60'000) == 1;
}

TEST(ChildHandle, StartsInItsOwnSessionWithOnlyItsStreams) {
  testing::TempDir dir;
  // A descriptor of ours without close-on-exec, a blocked and an ignored signal: none reaches the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_int = ::signal(SIGINT, SIG_IGN);

  ChildCommand command = helper({"report"});
  command.working_dir = dir.path();
  auto child = ChildHandle::spawn(command, Stdio::Null, Stdio::Pipe, Stdio::Null);

  ::signal(SIGINT, old_int);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  const auto report = report_of(read_to_end((*child)->take_stdout()));
  const std::string pid = std::to_string((*child)->pid());
  EXPECT_EQ(report.at("pid"), pid);
  EXPECT_EQ(report.at("sid"), pid);
  EXPECT_EQ(report.at("pgid"), pid);
  EXPECT_EQ(report.at("tty"), "no");
  EXPECT_EQ(report.at("cwd"), std::filesystem::canonical(dir.path()).string());
  // Signals 1-31; the C library keeps a few real-time signals of its own out of reach.
  const auto standard = [](const std::string& mask) {
    return std::strtoull(mask.c_str(), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(standard(report.at("blocked")), 0u) << report.at("blocked");
  EXPECT_EQ(standard(report.at("ignored")), 0u) << report.at("ignored");
  EXPECT_EQ(report.at("fds"), "0 1 2");
  EXPECT_EQ((*child)->wait_with_deadline(60s), ExitStatus(0));
}

TEST(ChildHandle, ProgramThatCannotRunFailsTheStart) {
  const auto missing = ChildHandle::spawn(ChildCommand{"/nonexistent/tool", {}, {}, std::nullopt}, Stdio::Null,
                                          Stdio::Null, Stdio::Null);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ProcessErrorKind::Spawn);
  EXPECT_EQ(missing.error().errnum(), ENOENT);

  ChildCommand bad_folder = helper({"exit", "0"});
  bad_folder.working_dir = "/nonexistent/folder";
  const auto refused = ChildHandle::spawn(bad_folder, Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProcessErrorKind::Spawn);
}

TEST(ChildHandle, ExitCodesAndSignalDeaths) {
  auto exits = ChildHandle::spawn(helper({"exit", "3"}), Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(exits.has_value());
  EXPECT_EQ((*exits)->wait_with_deadline(60s), ExitStatus(3));
  EXPECT_EQ((*exits)->try_exit_status(), ExitStatus(3));  // reaped once, remembered

  auto sleeper = ChildHandle::spawn(helper({"sleep"}), Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ((*sleeper)->wait_with_deadline(0ms), ExitStatus(std::nullopt));
  (*sleeper)->kill_process_tree();
  EXPECT_EQ((*sleeper)->try_exit_status(), ExitStatus(128 + SIGKILL));
}

TEST(ChildHandle, TreeKillEndsTheGroupAndASetsidGrandchild) {
  auto child = ChildHandle::spawn(helper({"tree"}), Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child.has_value());
  Fd out = (*child)->take_stdout();
  std::istringstream pids(read_line(out.get()));
  int same_group = 0;
  int own_session = 0;
  ASSERT_TRUE(pids >> same_group >> own_session);
  Fd watch_group(static_cast<int>(::syscall(SYS_pidfd_open, same_group, 0U)));
  Fd watch_session(static_cast<int>(::syscall(SYS_pidfd_open, own_session, 0U)));
  ASSERT_TRUE(watch_group.valid() && watch_session.valid());

  (*child)->kill_process_tree();
  EXPECT_TRUE(ends(watch_group.get()));
  EXPECT_TRUE(ends(watch_session.get()));
  EXPECT_EQ((*child)->try_exit_status(), ExitStatus(128 + SIGKILL));
  // The pipe's writers are all gone.
  EXPECT_EQ(read_to_end(std::move(out)), "");
}

TEST(ChildHandle, WritesToAChildThatExitedFailWithoutSignal) {
  auto child = ChildHandle::spawn(helper({"exit", "0"}), Stdio::Pipe, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ((*child)->wait_with_deadline(60s), ExitStatus(0));
  const auto wrote = (*child)->write_stdin("hello\n", 5s);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), ProcessError::write(EPIPE));
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  (*child)->close_child_stdin();
  (*child)->close_child_stdin();
  EXPECT_EQ((*child)->write_stdin("x", 5s).error(), ProcessError::input_closed());
}

TEST(ChildHandle, StuckInputEndsWithAnErrorAndTheTreeStillEnds) {
  auto child = ChildHandle::spawn(helper({"ignore-input"}), Stdio::Pipe, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child.has_value());
  Fd out = (*child)->take_stdout();
  ASSERT_EQ(read_line(out.get()), "ready");
  const std::string message(200'000, 'm');
  const auto wrote = (*child)->write_stdin(message, 200ms);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), ProcessError::write(ETIMEDOUT));
  (*child)->kill_tree_if_running();
  EXPECT_EQ((*child)->try_exit_status(), ExitStatus(128 + SIGKILL));
}

TEST(ChildHandle, ReleasingEndsARunningChild) {
  int pidfd = -1;
  {
    auto child = ChildHandle::spawn(helper({"tree"}), Stdio::Pipe, Stdio::Pipe, Stdio::Null);
    ASSERT_TRUE(child.has_value());
    Fd out = (*child)->take_stdout();
    ASSERT_FALSE(read_line(out.get()).empty());
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>((*child)->pid()), 0U));
    ASSERT_GE(pidfd, 0);
  }
  pollfd watch{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 0), 1);  // already reaped by the release
  ::close(pidfd);
}

// ---- the death of the host ----

extern "C" char** environ;

constexpr const char* kHostNotes = "ZEPHALT_GUARD_HOST_NOTES";

// The host that gets killed: notes its children in the folder it is given, starts a tree and
// reports "<program> <child in its group> <child in a session of its own>" on descriptor 3.
TEST(GuardedHost, StartsATreeUntilKilled) {
  const char* notes = std::getenv(kHostNotes);
  if (notes == nullptr) GTEST_SKIP() << "run by the host death tests";
  note_children_in(notes);
  auto child = ChildHandle::spawn(helper({"tree"}), Stdio::Pipe, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  Fd out = (*child)->take_stdout();
  const std::string line = std::to_string((*child)->pid()) + " " + read_line(out.get()) + "\n";
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  while (true) ::pause();
}

// A host started from this program and the processes of its child's tree, each held by a pidfd.
struct HostRun {
  pid_t host = -1;
  pid_t program = -1;
  std::vector<Fd> tree;  // program, its group's child, its setsid child, the guard
};

pid_t parent_of(pid_t pid);

HostRun start_host(const std::filesystem::path& notes) {
  HostRun run;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=GuardedHost.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kHostNotes) + "=" + notes.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&run.host, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  if (rc != 0) {
    ::close(report[0]);
    run.host = -1;
    return run;
  }
  std::istringstream pids(read_line(report[0]));
  ::close(report[0]);
  pid_t pid = 0;
  while (pids >> pid) {
    if (run.program < 0) run.program = pid;
    run.tree.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  }
  if (run.program > 0) run.tree.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, parent_of(run.program), 0U)));
  return run;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t parent_of(pid_t pid) {
  const auto stat = core::platform::read_proc_stat(pid);
  return stat ? stat->ppid : 0;
}

int rounds() {
  const char* asked = std::getenv("ZEPHALT_HOST_DEATH_ROUNDS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 3;
}

TEST(ChildHandle, HostKilledEndsTheWholeTree) {
  testing::TempDir dir;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HostRun run = start_host(dir.path() / "notes");
    ASSERT_GT(run.host, 0);
    ASSERT_EQ(run.tree.size(), 4u) << "the host never reported its tree";
    for (const Fd& process : run.tree) ASSERT_TRUE(process.valid());
    kill_and_reap(run.host);
    for (const Fd& process : run.tree) EXPECT_TRUE(ends(process.get())) << "a process outlived its host";
    // Nothing is left for a later start to end; the note of the dead host is forgotten.
    EXPECT_EQ(end_left_over_children(dir.path() / "notes"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "notes"));
  }
}

TEST(ChildHandle, WhatOutlivesHostAndGuardEndsAtTheNextStart) {
  testing::TempDir dir;
  HostRun run = start_host(dir.path() / "notes");
  ASSERT_GT(run.host, 0);
  ASSERT_EQ(run.tree.size(), 4u) << "the host never reported its tree";
  // The guard dies with its host: the program follows it, its group's child is orphaned.
  const pid_t guard = parent_of(run.program);
  ASSERT_GT(guard, 1);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  kill_and_reap(run.host);
  EXPECT_TRUE(ends(run.tree[0].get())) << "the program outlived its guard";
  pollfd alive{run.tree[1].get(), POLLIN, 0};
  ASSERT_EQ(::poll(&alive, 1, 0), 0) << "the orphan should still run before the next start";

  EXPECT_GE(end_left_over_children(dir.path() / "notes"), 1u);
  EXPECT_TRUE(ends(run.tree[1].get())) << "the orphan in the program's session kept running";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "notes"));
  // A child that left the session has no trace once its parent and the guard are gone.
  ::syscall(SYS_pidfd_send_signal, run.tree[2].get(), SIGKILL, nullptr, 0U);
}

TEST(ChildHandle, ANoteNeverEndsAProcessThatOnlySharesTheNumber) {
  testing::TempDir dir;
  auto sleeper = ChildHandle::spawn(helper({"sleep"}), Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(sleeper.has_value());
  const pid_t pid = static_cast<pid_t>((*sleeper)->pid());
  const pid_t guard = parent_of(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index < 22; ++index) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  ASSERT_GT(start, 0u);
  std::filesystem::create_directories(dir.path() / "notes");
  // The same numbers, started a tick earlier: other processes.
  std::ofstream(dir.path() / "notes/1-1") << guard << " 1 " << pid << ' ' << start - 1 << '\n';
  EXPECT_EQ(end_left_over_children(dir.path() / "notes"), 0u);
  EXPECT_EQ((*sleeper)->wait_with_deadline(0ms), ExitStatus(std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "notes"));
}

// ---- the guard program ----

TEST(ProcStat, TableOfLines) {
  for (const auto& row : testing::read_table("proc_stat.tsv")) {
    ASSERT_EQ(row.cells.size(), 2u) << "proc_stat.tsv line " << row.line;
    const auto stat = core::platform::parse_proc_stat(testing::expand_cell(row.cells[0]));
    std::string got = "none";
    if (stat) {
      got = std::string(1, stat->state) + " " + std::to_string(stat->ppid) + " " + std::to_string(stat->pgrp) + " " +
            std::to_string(stat->session) + " " + std::to_string(stat->start);
    }
    EXPECT_EQ(got, row.cells[1]) << "proc_stat.tsv line " << row.line;
  }
}

TEST(GuardProgram, FoundBesideTheExecutableOrInItsLibexecFolder) {
  testing::TempDir dir;
  const auto place = [](const std::filesystem::path& path, std::filesystem::perms perms) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "guard";
    std::filesystem::permissions(path, perms);
  };
  const auto exec = std::filesystem::perms::owner_all;
  const auto read_only = std::filesystem::perms::owner_read;
  // An installed layout, in a folder whose name has a space.
  place(dir.path() / "my apps/libexec/zephalt" / core::platform::kGuardFileName, exec);
  std::filesystem::create_directories(dir.path() / "my apps/bin");
  EXPECT_EQ(core::platform::guard_program_in(dir.path() / "my apps/bin"),
            dir.path() / "my apps/libexec/zephalt" / core::platform::kGuardFileName);
  // One beside the executable comes first.
  place(dir.path() / "my apps/bin" / core::platform::kGuardFileName, exec);
  EXPECT_EQ(core::platform::guard_program_in(dir.path() / "my apps/bin"),
            dir.path() / "my apps/bin" / core::platform::kGuardFileName);
  // A file that can't be run and a folder of that name are no guard; nothing is guessed beyond.
  place(dir.path() / "plain" / core::platform::kGuardFileName, read_only);
  std::filesystem::create_directories(dir.path() / "folder" / core::platform::kGuardFileName);
  for (const char* folder : {"plain", "folder", "empty"}) {
    EXPECT_EQ(core::platform::guard_program_in(dir.path() / folder), std::nullopt) << folder;
  }
}

pid_t parent_of(pid_t pid);

// The guard is the guard program, not a copy of this process, and holds nothing of ours but its
// lifeline (and its signal descriptor), even a descriptor left open across exec.
TEST(GuardProgram, GuardIsAFreshImageHoldingOnlyItsLifeline) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto child = ChildHandle::spawn(helper({"sleep"}), Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
  ::close(leaked);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  const pid_t guard = parent_of(static_cast<pid_t>((*child)->pid()));
  const auto proc = std::filesystem::path("/proc") / std::to_string(guard);
  EXPECT_EQ(std::filesystem::read_symlink(proc / "exe").filename(), core::platform::kGuardFileName);
  // The guard still holds the program's streams and the report until it has answered; its signal
  // descriptor comes once it watches the program.
  std::vector<std::string> held;
  const auto watching = [&] {
    held.clear();
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
      held.push_back(std::filesystem::read_symlink(it->path(), error).string());
    }
    std::ranges::sort(held);
    return !held.empty() && held[0] == "anon_inode:[signalfd]";
  };
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !watching() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(held.size(), 2u) << ::testing::PrintToString(held);
  EXPECT_EQ(held[0], "anon_inode:[signalfd]");
  EXPECT_TRUE(held[1].starts_with("pipe:")) << held[1];
  (*child)->kill_process_tree();
  EXPECT_EQ((*child)->try_exit_status(), ExitStatus(128 + SIGKILL));
}

TEST(NamedThread, ShortSystemNameAndFullLogicalName) {
  std::string logical;
  char os_name[32] = {};
  auto thread = start_named_thread("zephalt-thread-0190b2c3", [&] {
    logical = current_thread_name();
    ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name);
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(logical, "zephalt-thread-0190b2c3");
  EXPECT_EQ(std::string(os_name), "zephalt-thread-");

  auto named = start_named_thread(
      "zephalt-thread-0190b2c3", [&] { ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name); },
      "zt-0190b2c3");
  ASSERT_TRUE(named.has_value());
  named->join();
  EXPECT_EQ(std::string(os_name), "zt-0190b2c3");
}

}  // namespace
}  // namespace zephalt::providers
