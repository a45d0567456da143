// A core that dies in the middle of an agent's turn: the next start on the same data folder finds
// every committed row, interrupts the thread, cancels its tool calls and clears its approvals, and
// the orphaned agent ends by itself once its input closes.
//
// The test runs this program a second time as the core that gets killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../src/runtime_steps.hpp"
#include "support/thread_bed.hpp"

extern char** environ;

namespace zephalt::threads {
namespace {

using core::ThreadStatus;
using testing::ThreadBed;
using testing::TransactionProbe;
namespace ev = providers::event;

constexpr const char* kDirVariable = "ZEPHALT_CRASH_TEST_DIR";

// The stand-in agent: reads its input until it closes, as a stream-JSON agent does.
pid_t spawn_agent(int* input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "cat";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) return -1;
  *input = fds[1];
  return pid;
}

// The core that is killed: a turn in flight with a running tool, a pending approval and streamed
// text, then it reports and waits to be killed.
TEST(CrashRecoveryChild, RunsATurnUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "run by CrashRecovery.KilledCoreIsRecoveredOnTheSameFolder";
  ThreadBed bed(dir);
  bed.gate->set_effect(permissions::Effect::Ask);
  const std::string id = bed.add_thread(ThreadStatus::Starting);
  TransactionProbe probe(*bed.core);
  ASSERT_TRUE(
      RuntimeSteps::start(*bed.runtime, bed.record(id), bed.entry(), std::nullopt, "Fix the build", std::nullopt));
  int agent_input = -1;
  const pid_t agent = spawn_agent(&agent_input);
  ASSERT_GT(agent, 0);
  bed.provider->emit(0, ev::ToolRequested{"c1", "Bash", "Run make"});
  bed.provider->emit(0, ev::ToolStarted{"c1"});
  bed.provider->emit(0, ev::ToolRequested{"c2", "Read", "Read Makefile"});
  bed.provider->emit(0, ev::MessageDelta{"m1", "Working on"});
  permissions::NormalizedAction action;
  action.summary = "Run make install";
  bed.provider->emit(0, ev::ApprovalRequired{"agent-1", action});
  // starting -> active, -> running_tool, -> waiting_for_permission
  ASSERT_TRUE(probe.wait_for("thread.status_changed", 3));

  std::ostringstream report;
  report << id << ' ' << agent << ' ' << bed.number("SELECT count(*) FROM thread_messages") << ' '
         << bed.number("SELECT count(*) FROM tool_calls") << ' ' << bed.number("SELECT count(*) FROM events") << '\n';
  const std::string line = report.str();
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  while (true) ::pause();
}

TEST(CrashRecovery, KilledCoreIsRecoveredOnTheSameFolder) {
  testing::TempDir dir;
  const std::string data = (dir / "data").string();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  std::string filter = "--gtest_filter=CrashRecoveryChild.*";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kDirVariable) + "=" + data);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);

  std::string line;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(line.empty()) << "the child core ended before its turn was in flight";

  std::istringstream in(line);
  std::string id;
  pid_t agent = 0;
  std::int64_t messages = 0, tool_calls = 0, events = 0;
  in >> id >> agent >> messages >> tool_calls >> events;

  ThreadBed bed(data);
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages"), messages) << "no committed row is lost";
  EXPECT_EQ(bed.number("SELECT count(*) FROM tool_calls"), tool_calls);
  EXPECT_GE(bed.number("SELECT count(*) FROM events"), events);
  ASSERT_EQ(bed.record(id).status, ThreadStatus::WaitingForPermission);
  ASSERT_EQ(bed.record(id).pending_approvals, 1u);

  bed.runtime->recover_unfinished_threads();
  const auto record = bed.record(id);
  EXPECT_EQ(record.status, ThreadStatus::Interrupted);
  EXPECT_EQ(record.pending_approvals, 0u);
  EXPECT_EQ(bed.text("SELECT group_concat(DISTINCT status) FROM tool_calls"), "cancelled");
  EXPECT_EQ(bed.gate->stopped(), (std::vector<std::string>{id}));

  // The orphaned agent sees its input close and exits on its own.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, agent, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&exited, 1, 20'000), 1) << "the agent kept running after its input closed";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace zephalt::threads
