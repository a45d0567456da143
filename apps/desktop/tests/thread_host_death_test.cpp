// The application killed with SIGKILL while the real agent program (installed by scripts/bootstrap)
// runs a tool that blocks: no process of the agent's tree outlives it, the next start records the
// thread as interrupted, and a resume runs exactly one agent. Nothing here reaches the network.
//
// The test runs this program a second time as the application that gets killed. Rounds:
// ZEPHALT_HOST_DEATH_ROUNDS (2 when unset).
//
// The crash test kills the application at random points of a turn that streams and runs a tool:
// ZEPHALT_CRASH_ROUNDS rounds (3 when unset), the points drawn from ZEPHALT_CRASH_SEED (a new seed
// when unset; the seed is printed with every failure).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "support/desktop_harness.hpp"
#include "support/model_service.hpp"
#include "support/real_agent.hpp"
#include "support/table.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/thread_commands.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/registry.hpp"

extern char** environ;

namespace {

using namespace zephalt;
using namespace std::chrono_literals;
using desktop::CommandCall;
using nlohmann::json;
using namespace zephalt::testing;
namespace fs = std::filesystem;

constexpr const char* kRootVariable = "ZEPHALT_HOST_DEATH_ROOT";
constexpr const char* kUrlVariable = "ZEPHALT_HOST_DEATH_URL";
const fs::path kBin{ZEPHALT_AGENT_TOOLS_BIN};

CommandCall call(json args) {
  CommandCall c;
  c.webview_label = "main";
  c.payload = std::move(args);
  return c;
}

// The application's thread side on a data folder below `root`, with the agent program pointed at
// the model service; `root` also holds the agent's home, shared by the runs that follow each other.
struct App {
  App(const fs::path& root, const std::string& service_url, const fs::path& data = {})
      : bed(data.empty() ? root / "data" : data) {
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
      << app.bed.text(
             "SELECT COALESCE(group_concat(tool || ' ' || status || ' ' || COALESCE(result_summary, ''), '; '), "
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

// A copy of this test program running only the cases `filter` names, with `extra_env` added to
// ours: it reports lines on descriptor 3 and waits for a go on descriptor 4. `pid` is -1 when it
// could not start; the caller closes `report` and `go`.
struct SelfChild {
  pid_t pid = -1;
  int report = -1;  // read end of its descriptor 3
  int go = -1;      // write end of its descriptor 4
};

SelfChild spawn_self(std::string filter, const std::vector<std::string>& extra_env) {
  SelfChild child;
  int report[2];
  int go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return child;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_adddup2(&actions, go[0], 4);
  std::string self = "/proc/self/exe";
  filter = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ::close(go[0]);
  if (rc != 0) child.pid = -1;
  child.report = report[0];
  child.go = go[1];
  return child;
}

Host start_host(const fs::path& root, ModelService& service) {
  Host host;
  const SelfChild child = spawn_self("KilledHost.*", {std::string(kRootVariable) + "=" + root.string(),
                                                      std::string(kUrlVariable) + "=" + service.base_url()});
  host.pid = child.pid;
  const auto read_line = [&] {
    std::string line;
    char c = 0;
    while (child.pid > 0 && ::read(child.report, &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  if (const std::string fifo = read_line(); !fifo.empty()) {
    host.fifo = fifo;
    service.push(ModelReply::tool_use("Reading the pipe.", "toolu_pipe", "Bash",
                                      {{"command", "cat " + fifo}, {"description", "Read the pipe"}}));
    service.set_fallback(ModelReply::text({"Back."}));
    if (::write(child.go, "g", 1) == 1) host.report = read_line();
  }
  ::close(child.go);
  ::close(child.report);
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
  zephalt::testing::TempDir root;
  ASSERT_NO_FATAL_FAILURE(zephalt::testing::prepare_agent_root(root.path(), kBin));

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

// ---- killed at random points of a turn ----

namespace crash {

constexpr const char* kDataVariable = "ZEPHALT_CRASH_DATA";
const std::string kPrompt = "Check the notes";
const std::string kSay = "Let me check the notes.";
const std::string kAnswer = "The notes say hello.";

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// The application that gets killed: writes a notes file in its workspace and reports its path on
// descriptor 3, waits for a byte on descriptor 4, then starts a thread whose agent streams, reads
// the notes with a tool and streams its answer. Every event the core publishes from then on is
// reported as a line of its type; "created <id>" follows the thread's start, "done" the turn's end.
TEST(CrashedHost, RunsATurnUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  const char* data = std::getenv(kDataVariable);
  if (root == nullptr || data == nullptr) GTEST_SKIP() << "run by HostCrash.AtRandomPointsOfATurn";
  App app(root, std::getenv(kUrlVariable), data);
  ASSERT_TRUE(app.slot->runtime);
  const fs::path notes = app.bed.workspace_root / "notes.txt";
  std::ofstream(notes) << "hello\n";
  write_line(3, notes.string());
  char go = 0;
  ASSERT_EQ(::read(4, &go, 1), 1);
  std::mutex report;
  const auto subscription = app.bed.core->events().subscribe([&report](const core::events::EventEnvelope& event) {
    const std::lock_guard lock(report);
    write_line(3, event.to_json().value("type", "event"));
    return true;
  });
  auto created = desktop::thread_create(app.state, *app.registry, *app.slot,
                                        call({{"providerId", "claude-code"},
                                              {"workspaceId", app.bed.workspace_id},
                                              {"permissionMode", "approve"},
                                              {"prompt", kPrompt}}));
  ASSERT_TRUE(created) << describe(created);
  const std::string id = (*created)["id"].get<std::string>();
  {
    const std::lock_guard lock(report);
    write_line(3, "created " + id);
  }
  ASSERT_TRUE(app.waiter.until([&] {
    return app.column(id, "status") == "idle" &&
           app.bed.number("SELECT COUNT(*) FROM thread_messages WHERE role = 'assistant' AND content = '" + kAnswer +
                          "'") == 1;
  })) << "status "
      << app.column(id, "status");
  {
    const std::lock_guard lock(report);
    write_line(3, "done");
  }
  app.bed.core->events().unsubscribe(subscription);
  while (true) ::pause();
}

// A line from the host, waiting up to three minutes; nothing once it closed its end or went quiet.
std::optional<std::string> read_report(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 180'000) != 1 || ::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

struct Run {
  pid_t host = -1;
  int report = -1;  // the host's lines
  fs::path notes;
};

// Starts the host of one round; the model service gets its script once the notes' path is known.
Run start(const fs::path& root, const fs::path& data, ModelService& service) {
  Run run;
  const SelfChild child = spawn_self("CrashedHost.*", {std::string(kRootVariable) + "=" + root.string(),
                                                       std::string(kUrlVariable) + "=" + service.base_url(),
                                                       std::string(kDataVariable) + "=" + data.string()});
  run.host = child.pid;
  run.report = child.report;
  if (child.pid <= 0) {
    run.host = -1;
  } else if (const auto notes = read_report(run.report); notes && !notes->empty()) {
    run.notes = *notes;
    ModelReply say = ModelReply::tool_use(
        kSay, "toolu_notes", "Bash", {{"command", "cat " + run.notes.string()}, {"description", "Read the notes"}});
    say.delta_pause = 20ms;
    ModelReply answer = ModelReply::text({"The ", "notes ", "say ", "hello."});
    answer.delta_pause = 20ms;
    service.push(std::move(say));
    service.push(std::move(answer));
    service.set_fallback(ModelReply::text({"Back."}));
    (void)!::write(child.go, "g", 1);
  }
  ::close(child.go);
  return run;
}

// Processes working in `folder` (or below it), other than zombies.
std::vector<pid_t> working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  for (const auto& [pid, proc] : processes()) {
    std::error_code error;
    const auto cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", error);
    if (!error && (cwd == folder || cwd.string().starts_with(folder.string() + "/"))) found.push_back(pid);
  }
  return found;
}

// One text of the database as the killed application left it, read before any start recovers it.
std::string left_behind(const fs::path& data, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string text = "<unreadable>";
  if (sqlite3_open_v2((data / "zephalt.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(statement, 0);
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return text;
}

constexpr const char* kMessagesSql =
    "SELECT COALESCE(group_concat(role || ': ' || content, ' | '), '') FROM "
    "(SELECT role, content FROM thread_messages ORDER BY seq)";
constexpr const char* kStatusSql = "SELECT COALESCE(group_concat(status), '') FROM threads";

int crash_rounds() {
  const char* asked = std::getenv("ZEPHALT_CRASH_ROUNDS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 3;
}

std::uint32_t crash_seed() {
  const char* asked = std::getenv("ZEPHALT_CRASH_SEED");
  if (asked != nullptr && *asked != '\0') return static_cast<std::uint32_t>(std::strtoul(asked, nullptr, 10));
  return std::random_device{}();
}

}  // namespace crash

TEST(HostCrash, AtRandomPointsOfATurn) {
  zephalt::testing::TempDir root;
  ASSERT_NO_FATAL_FAILURE(zephalt::testing::prepare_agent_root(root.path(), kBin));

  const std::uint32_t seed = crash::crash_seed();
  SCOPED_TRACE("ZEPHALT_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 draw(seed);
  for (int round = 0; round < crash::crash_rounds(); ++round) {
    // The point: after this many events of the turn (a whole turn publishes about fifteen), or at its end.
    const int kill_after = std::uniform_int_distribution<int>(0, 16)(draw);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(kill_after) + " events");
    const fs::path data = root / ("data-" + std::to_string(round));
    ModelService service;
    crash::Run run = crash::start(root.path(), data, service);
    ASSERT_GT(run.host, 0);
    ASSERT_FALSE(run.notes.empty()) << "the application never started";
    std::vector<std::string> seen;
    int events = 0;
    while (events < kill_after) {
      const auto line = crash::read_report(run.report);
      if (!line) break;
      seen.push_back(*line);
      if (*line == "done") break;
      if (!line->starts_with("created ")) ++events;
    }
    SCOPED_TRACE("the application reported: " + ::testing::PrintToString(seen));
    // The application and every process below it at the moment of the kill.
    std::vector<int> tree = hold_tree(run.host);
    ASSERT_EQ(::kill(run.host, SIGKILL), 0);
    ::waitpid(run.host, nullptr, 0);
    ::close(run.report);
    for (int fd : tree) {
      pollfd gone{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&gone, 1, 60'000), 1) << "a process of the application's tree outlived it";
      ::close(fd);
    }
    // One started just before the kill works in the workspace too: it must be gone as well.
    const fs::path workspace = run.notes.parent_path();
    for (const pid_t pid : crash::working_in(workspace)) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
      if (fd < 0) continue;
      pollfd gone{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&gone, 1, 60'000), 1) << "process " << pid << " outlived the application";
      ::close(fd);
    }

    // What the killed application stored, then what the next start's recovery makes of it.
    const std::string stored = crash::left_behind(data, crash::kMessagesSql);
    const std::string status = crash::left_behind(data, crash::kStatusSql);
    SCOPED_TRACE("stored: " + stored + "; status " + status);
    std::printf("round %d: killed after %d events, the last %s, status %s, %zu messages\n", round, events,
                seen.empty() ? "(none)" : seen.back().c_str(), status.empty() ? "(no thread)" : status.c_str(),
                stored.empty() ? std::size_t{0} : zephalt::testing::split_fields(stored, " | ").size());
    std::fflush(stdout);
    ASSERT_NE(stored, "<unreadable>");
    // The prompt once, then the agent's messages in their order, none twice and none cut.
    const std::vector<std::string> turn{"user: " + crash::kPrompt, "assistant: " + crash::kSay,
                                        "assistant: " + crash::kAnswer};
    const auto got = stored.empty() ? std::vector<std::string>{} : zephalt::testing::split_fields(stored, " | ");
    ASSERT_LE(got.size(), turn.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], turn[i]);
    if (std::find(seen.begin(), seen.end(), "done") != seen.end()) {
      EXPECT_EQ(got.size(), turn.size());
    }
    {
      App app(root.path(), service.base_url(), data);
      ASSERT_TRUE(app.slot->runtime);
      // A thread that hadn't reached an end is interrupted and its open tool calls cancelled; the
      // messages stay as they were.
      const bool ended = status == "completed" || status == "failed" || status == "interrupted";
      EXPECT_EQ(app.bed.text(crash::kStatusSql), status.empty() || ended ? status : "interrupted");
      EXPECT_EQ(app.bed.number("SELECT COUNT(*) FROM tool_calls WHERE status IN ('requested', 'running')"), 0);
      EXPECT_EQ(app.bed.text(crash::kMessagesSql), stored);
    }
    fs::remove_all(workspace.parent_path());
  }
}
