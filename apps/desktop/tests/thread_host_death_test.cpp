// The application killed with SIGKILL while the real agent program (installed by scripts/bootstrap)
// runs a tool that blocks: no process of the agent's tree outlives it, the next start records the
// thread as interrupted, and a resume runs exactly one agent. Nothing here reaches the network.
//
// The test runs this program a second time as the application that gets killed. Rounds:
// ZEPHALT_HOST_DEATH_ROUNDS (2 when unset).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "support/model_service.hpp"
#include "support/real_agent.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/thread_commands.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/providers/search.hpp"

extern char** environ;

namespace {

using namespace zephalt;
using namespace std::chrono_literals;
using desktop::CommandCall;
using desktop::CommandResult;
using nlohmann::json;
using zephalt::testing::ModelReply;
using zephalt::testing::EventWaiter;
using zephalt::testing::ModelService;
namespace fs = std::filesystem;

constexpr const char* kRootVariable = "ZEPHALT_HOST_DEATH_ROOT";
constexpr const char* kUrlVariable = "ZEPHALT_HOST_DEATH_URL";
const fs::path kBin{ZEPHALT_AGENT_TOOLS_BIN};

std::string describe(const CommandResult& r) { return r ? r->dump() : r.error().to_json().dump(); }

CommandCall call(json args) {
  CommandCall c;
  c.webview_label = "main";
  c.payload = std::move(args);
  return c;
}

// The application's thread side on a data folder below `root`, with the agent program pointed at
// the model service; `root` also holds the agent's home, shared by the runs that follow each other.
struct App {
  App(const fs::path& root, const std::string& service_url) : bed(root / "data") {
    registry = std::make_shared<providers::ProviderRegistry>(zephalt::testing::real_agent_env(
        kBin.string() + ":" + (root / "node").string() + ":/usr/bin:/bin", root / "home", service_url));
    slot = zephalt::testing::start_thread_side(bed.core, registry, access, state);
  }
  ~App() {
    if (slot) (void)zephalt::testing::stop_live_threads(*slot, waiter);
  }

  std::string column(const std::string& id, const std::string& name) {
    return bed.text("SELECT COALESCE(" + name + ", '') FROM threads WHERE id = '" + id + "'");
  }

  zephalt::testing::ThreadBed bed;
  EventWaiter waiter{*bed.core};
  std::shared_ptr<providers::ProviderRegistry> registry;
  std::shared_ptr<permissions::ThreadAccessHandle> access = std::make_shared<permissions::ThreadAccessHandle>();
  desktop::AppState state;
  std::shared_ptr<threads::ThreadCommandState> slot;
};

// A writer of the FIFO, which only opens while a process has it open for reading; -1 otherwise.
// Closing the writer ends the reader's input.
int fifo_writer(const fs::path& fifo) { return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// The application that gets killed: makes a FIFO in its workspace, reports its path on descriptor 3
// and waits for a byte on descriptor 4, starts a thread whose agent runs `cat` on the FIFO, reports
// "<thread id> <workspace folder>" once the tool call runs, and waits to be killed.
TEST(KilledHost, RunsAThreadUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr) GTEST_SKIP() << "run by HostDeath.AgentTreeEndsWithTheApplication";
  App app(root, std::getenv(kUrlVariable));
  ASSERT_TRUE(app.slot->runtime);
  // The agent reads files of its workspace without asking: the FIFO goes there. The test scripts
  // the tool call once it knows where.
  const fs::path fifo = app.bed.workspace_root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string where = fifo.string() + "\n";
  ASSERT_EQ(::write(3, where.data(), where.size()), static_cast<ssize_t>(where.size()));
  char go = 0;
  ASSERT_EQ(::read(4, &go, 1), 1);
  auto created = desktop::thread_create(app.state, *app.registry, *app.slot,
                                        call({{"providerId", "claude-code"},
                                              {"workspaceId", app.bed.workspace_id},
                                              {"permissionMode", "approve"},
                                              {"prompt", "Wait for the pipe"}}));
  ASSERT_TRUE(created) << describe(created);
  const std::string id = (*created)["id"].get<std::string>();
  ASSERT_TRUE(app.waiter.until([&] {
    return app.bed.number("SELECT COUNT(*) FROM tool_calls WHERE status IN ('requested', 'running') AND thread_id = '" +
                          id + "'") == 1;
  })) << "status "
      << app.column(id, "status") << "; tool calls "
      << app.bed.text("SELECT COALESCE(group_concat(tool || ' ' || status || ' ' || COALESCE(result_summary, ''), '; '), "
                      "'') FROM tool_calls")
      << "; messages "
      << app.bed.text("SELECT COALESCE(group_concat(role || ': ' || content, '; '), '') FROM thread_messages")
      << "; mode " << app.column(id, "permission_mode") << "; error " << app.column(id, "error_message");
  const std::string line = id + " " + app.bed.workspace_root.string() + "\n";
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  while (true) ::pause();
}

struct Host {
  pid_t pid = -1;
  fs::path fifo;
  std::string report;
};

Host start_host(const fs::path& root, ModelService& service) {
  Host host;
  int report[2];
  int go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return host;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return host;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_adddup2(&actions, go[0], 4);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=KilledHost.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kRootVariable) + "=" + root.string());
  env_text.push_back(std::string(kUrlVariable) + "=" + service.base_url());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&host.pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ::close(go[0]);
  if (rc != 0) host.pid = -1;
  const auto read_line = [&] {
    std::string line;
    char c = 0;
    while (rc == 0 && ::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  if (const std::string fifo = read_line(); !fifo.empty()) {
    host.fifo = fifo;
    service.push(ModelReply::tool_use("Reading the pipe.", "toolu_pipe", "Bash",
                                      {{"command", "cat " + fifo}, {"description", "Read the pipe"}}));
    service.set_fallback(ModelReply::text({"Back."}));
    if (::write(go[1], "g", 1) == 1) host.report = read_line();
  }
  ::close(go[1]);
  ::close(report[0]);
  return host;
}

struct Proc {
  pid_t ppid = 0;
  std::string cmdline;
};

std::unordered_map<pid_t, Proc> processes() {
  std::unordered_map<pid_t, Proc> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    Proc proc;
    fields >> state >> proc.ppid;
    if (state == "Z") continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::getline(cmd, proc.cmdline, '\x01');
    all.emplace(std::stoi(name), std::move(proc));
  }
  return all;
}

// pidfds of the process and all its descendants.
std::vector<int> hold_tree(pid_t root) {
  const auto all = processes();
  std::vector<pid_t> queue{root};
  std::vector<int> held;
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (fd >= 0) held.push_back(fd);
    for (const auto& [child, proc] : all) {
      if (proc.ppid == pid) queue.push_back(child);
    }
  }
  return held;
}

int rounds() {
  const char* asked = std::getenv("ZEPHALT_HOST_DEATH_ROUNDS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 2;
}

TEST(HostDeath, AgentTreeEndsWithTheApplication) {
  const char* path = std::getenv("PATH");
  const auto node = providers::find_program(providers::split_search_path(path != nullptr ? path : ""), "node");
  ASSERT_TRUE(node.has_value()) << "node is not on PATH: run scripts/bootstrap";
  ASSERT_TRUE(fs::exists(kBin / "claude")) << "the agent programs are missing: run scripts/bootstrap";
  zephalt::testing::TempDir root;
  fs::create_directories(root / "node");
  fs::create_symlink(*node, root / "node/node");
  fs::create_directories(root / "home");

  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ModelService service;
    const Host host = start_host(root.path(), service);
    ASSERT_GT(host.pid, 0);
    std::istringstream report(host.report);
    std::string id;
    std::string workspace;
    report >> id >> workspace;
    if (id.empty()) {
      ::kill(host.pid, SIGKILL);
      ::waitpid(host.pid, nullptr, 0);
      FAIL() << "the application never reached the blocked tool";
    }

    // The tool has opened the FIFO a moment after it was recorded as running. The test holds the
    // writer, so the tool never sees the end of its input by itself.
    int writer = fifo_writer(host.fifo);
    for (const auto end = std::chrono::steady_clock::now() + 180s; writer < 0 && std::chrono::steady_clock::now() < end;
         writer = fifo_writer(host.fifo)) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(writer, 0) << "the tool never opened the pipe";
    // The application and every process below it: the guard, the agent, the tool's shell and cat.
    std::vector<int> tree = hold_tree(host.pid);
    EXPECT_GE(tree.size(), 4u) << "application, guard, agent and tool";
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    ::waitpid(host.pid, nullptr, 0);
    for (int fd : tree) {
      pollfd gone{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&gone, 1, 60'000), 1) << "a process of the agent's tree outlived the application";
      ::close(fd);
    }
    const int late = fifo_writer(host.fifo);
    EXPECT_LT(late, 0) << "the tool still reads the pipe";
    if (late >= 0) ::close(late);
    if (writer >= 0) ::close(writer);

    {
      App app(root.path(), service.base_url());
      ASSERT_TRUE(app.slot->runtime);
      EXPECT_EQ(app.column(id, "status"), "interrupted");
      EXPECT_EQ(app.bed.text("SELECT group_concat(status) FROM tool_calls WHERE thread_id = '" + id + "'"),
                "cancelled");
      const std::string session_id = app.column(id, "provider_session_id");
      ASSERT_FALSE(session_id.empty());
      auto resumed =
          desktop::thread_resume(app.state, *app.registry, *app.slot, call({{"threadId", id}, {"text", "Go on"}}));
      ASSERT_TRUE(resumed) << describe(resumed);
      ASSERT_TRUE(app.waiter.until([&] {
        return app.column(id, "status") == "idle" &&
               app.bed.number("SELECT COUNT(*) FROM thread_messages WHERE content = 'Back.' AND thread_id = '" + id +
                              "'") == 1;
      })) << "status "
          << app.column(id, "status");
      std::size_t agents = 0;
      for (const auto& [pid, proc] : processes()) {
        // The agent's guard carries the agent's arguments after its own name.
        if (proc.cmdline.find(session_id) != std::string::npos && !proc.cmdline.starts_with("zephalt-guard")) {
          ++agents;
        }
      }
      EXPECT_EQ(agents, 1u) << "one agent runs the resumed session";
      EXPECT_EQ(app.bed.number("SELECT COUNT(*) FROM thread_messages WHERE role = 'user' AND thread_id = '" + id + "'"),
                2);
    }
    fs::remove_all(fs::path(workspace).parent_path());
  }
}

}  // namespace
