#include "zephalt/providers/launch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/table.hpp"
#include "support/temp_dir.hpp"

namespace zephalt::providers {
namespace {

using namespace std::chrono_literals;

std::string unescape_bytes(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 3 < cell.size() + 0 && cell[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(std::string(cell.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += cell[i];
    }
  }
  return out;
}

std::vector<EnvPair> pairs_of(const std::string& cell) {
  std::vector<EnvPair> pairs;
  if (cell.empty() || cell == "-") return pairs;
  for (const std::string& item : testing::split_fields(cell, " , ")) {
    const std::string text = unescape_bytes(item);
    const auto eq = text.find('=');
    pairs.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return pairs;
}

// The environment block a real child sees, as name-value pairs.
std::vector<EnvPair> env_seen_by_child(const ChildEnv& env) {
  LaunchRequest request{ZEPHALT_TEST_CHILD, {"env"}, std::nullopt, env};
  auto run = run_with_timeout(request, 60s, true);
  EXPECT_TRUE(run.has_value());
  std::vector<EnvPair> seen;
  if (!run) return seen;
  std::string_view text = run->stdout_text;
  while (!text.empty()) {
    const auto end = text.find('\0');
    const std::string_view entry = text.substr(0, end);
    const auto eq = entry.find('=');
    seen.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return seen;
}

TEST(ChildEnvironment, TableOfSnapshots) {
  const auto rows = testing::read_table("child_env.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string where = "child_env.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 3u) << where;
    const ProviderDescription* desc = builtin_description(row.cells[0]);
    ASSERT_NE(desc, nullptr) << where;
    EnvSnapshot snapshot;
    snapshot.vars = pairs_of(row.cells[1]);
    const ChildEnv env = build_child_env(snapshot, *desc);
    const std::vector<EnvPair> want = pairs_of(row.cells[2]);
    EXPECT_EQ(std::vector<EnvPair>(env.begin(), env.end()), want) << where;
  }
}

TEST(ChildEnvironment, PairsKeepSnapshotOrderAndTheChildSeesExactlyTheMap) {
  EnvSnapshot snapshot;
  snapshot.vars = {{"TZ", "UTC"},       {"ANTHROPIC_KEY", "k"},  {"ZEPHALT_LOG", "debug"},
                   {"LANG", "C.UTF-8"}, {"ANTHROPIC_KEY", "k2"}, {"HOME", "/home/x"}};
  const ProviderDescription& claude = *builtin_description("claude-code");
  EXPECT_EQ(
      child_environment(snapshot.vars, claude),
      (std::vector<EnvPair>{
          {"TZ", "UTC"}, {"ANTHROPIC_KEY", "k"}, {"LANG", "C.UTF-8"}, {"ANTHROPIC_KEY", "k2"}, {"HOME", "/home/x"}}));
  const ChildEnv env = build_child_env(snapshot, claude);
  EXPECT_EQ(env_seen_by_child(env), std::vector<EnvPair>(env.begin(), env.end()));

  // The process's own variables go through the same filter: nothing of ours reaches the child.
  ASSERT_EQ(::setenv("ZEPHALT_TEST_SECRET", "s", 1), 0);
  ASSERT_EQ(::setenv("CLAUDE_TEST_VALUE", "c", 1), 0);
  const ChildEnv from_process = build_child_env(EnvSnapshot::capture(), claude);
  ::unsetenv("ZEPHALT_TEST_SECRET");
  ::unsetenv("CLAUDE_TEST_VALUE");
  const auto seen = env_seen_by_child(from_process);
  EXPECT_EQ(seen, std::vector<EnvPair>(from_process.begin(), from_process.end()));
  EXPECT_EQ(from_process.count("ZEPHALT_TEST_SECRET"), 0u);
  EXPECT_EQ(from_process.at("CLAUDE_TEST_VALUE"), "c");
}

TEST(EnvSnapshot, GetComparesNamesExactly) {
  EnvSnapshot snapshot;
  snapshot.vars = {{"Path", "/a"},
                   {"PATH", "/b"},
                   {"PATH", "/c"},
                   {"\xff"
                    "X",
                    "bad"}};
  EXPECT_EQ(snapshot.get("PATH"), "/b");
  EXPECT_EQ(snapshot.get("Path"), "/a");
  EXPECT_EQ(snapshot.get("path"), std::nullopt);
  EXPECT_EQ(snapshot.get("\xff"
                         "X"),
            std::nullopt);
  EXPECT_EQ(snapshot.check_limit(), 15s);
  snapshot.windows_rules = true;
  EXPECT_EQ(snapshot.get("path"), "/a");
}

TEST(CheckRequest, WorkingFolderFromTempWhenItExists) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    ChildEnv env;
    std::optional<std::filesystem::path> want;
  };
  const std::vector<Case> cases{
      {{{"TEMP", folder}}, folder},
      {{{"temp", folder}, {"TMPDIR", "/nonexistent"}}, folder},
      {{{"TMPDIR", folder}}, folder},
      {{{"TEMP", missing}, {"TMPDIR", folder}}, std::nullopt},
      {{{"TMPDIR", (dir / "missing").string()}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const LaunchRequest request = check_request("/bin/tool", {"--version"}, c.env);
    EXPECT_EQ(request.working_dir, c.want);
    EXPECT_EQ(request.env, c.env);
    EXPECT_EQ(request.args, std::vector<std::string>{"--version"});
  }
}

LaunchRequest child_request(std::vector<std::string> args) {
  return LaunchRequest{ZEPHALT_TEST_CHILD, std::move(args), std::nullopt, {{"PATH", "/usr/bin:/bin"}}};
}

TEST(RunWithTimeout, OutputLimitsAndExitCode) {
  auto out = run_with_timeout(child_request({"stdout-bytes", "20000"}), 60s, true);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->stdout_text.size(), 16'384u);
  EXPECT_TRUE(out->stdout_text.starts_with("BEGIN"));

  auto err = run_with_timeout(child_request({"stderr-bytes", "20000"}), 60s, true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->exit_code, 0);
  ASSERT_EQ(err->stderr_text.size(), 16'384u);
  EXPECT_TRUE(err->stderr_text.ends_with("END"));
  EXPECT_TRUE(err->stdout_text.empty());

  auto failed =
      run_with_timeout(child_request({"stderr-text", "token: -----BEGIN RSA PRIVATE KEY-----\nabc", "7"}), 60s, false);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_EQ(failed->stderr_text, "token: [REDACTED]");

  auto uncaptured = run_with_timeout(child_request({"stdout-bytes", "100"}), 60s, false);
  ASSERT_TRUE(uncaptured.has_value());
  EXPECT_EQ(uncaptured->stdout_text, "");

  auto missing = run_with_timeout(LaunchRequest{"/nonexistent/tool", {}, std::nullopt, {}}, 60s, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ProcessErrorKind::Spawn);
}

std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder);
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

bool pid_ends(int pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0) return errno == ESRCH;
  pollfd watch{pidfd, POLLIN, 0};
  const bool ended = ::poll(&watch, 1, 60'000) == 1;
  ::close(pidfd);
  return ended;
}

TEST(RunWithTimeout, ProgramThatNeverExitsTimesOutAndItsTreeEnds) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pids").string();
  // The limit has to pass after the program reported its children; a slow machine gets a longer one.
  for (auto limit : {300ms, 2'000ms, 10'000ms, 60'000ms}) {
    auto run = run_with_timeout(child_request({"tree", pid_file}), limit, true);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), ProcessError::timed_out(limit));
    std::ifstream in(pid_file);
    int same_group = 0;
    int own_session = 0;
    if (!(in >> same_group >> own_session)) continue;
    EXPECT_TRUE(pid_ends(same_group));
    EXPECT_TRUE(pid_ends(own_session));
    return;
  }
  FAIL() << "the program never reported its children";
}

TEST(RunWithTimeout, GrandchildHoldingStdoutLeavesNoThreadDescriptorOrProcess) {
  // The first start makes the process's lifeline pipe, which stays for the process's life.
  ASSERT_TRUE(run_with_timeout(child_request({"exit", "0"}), 60s, true).has_value());
  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t fds_before = entries_of("/proc/self/fd");
  auto run = run_with_timeout(child_request({"hold-stdout"}), 60s, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  // What was printed before the exit is kept.
  ASSERT_TRUE(run->stdout_text.starts_with("tool 1.2.3 grandchild ")) << run->stdout_text;
  EXPECT_EQ(entries_of("/proc/self/task"), threads_before);
  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
  // What the program left running ended with it.
  const int grandchild = std::atoi(run->stdout_text.c_str() + 22);
  ASSERT_GT(grandchild, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0U));
  EXPECT_LT(pidfd, 0) << "the grandchild still runs";
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    ::close(pidfd);
  }
}

TEST(ResolveLaunch, StartsTheProgramAsGiven) {
  const LaunchRequest request{"/opt/tool/bin/tool.cmd", {"a b", "\"c\""}, "/work", {{"PATH", "/bin"}}};
  const ChildCommand command = resolve_launch(request);
  EXPECT_EQ(command.program, request.program);
  EXPECT_EQ(command.args, request.args);
  EXPECT_EQ(command.env, request.env);
  EXPECT_EQ(command.working_dir, request.working_dir);
}

}  // namespace
}  // namespace zephalt::providers
