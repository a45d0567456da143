// Writing on a disk that fills, in a helper process under a file size limit: the log keeps only
// whole lines, and the database answers "disk_full" until space is freed.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

// Each test starts a separate helper program, collects its standard output through a pipe, and
// judges the result by its exit status. The log test then reads the files the helper left in the
// temporary directory, while the database test compares the printed lines. Since the helper runs
// as its own process, the limit it works under doesn't apply to the test runner.
extern char** environ;

using zephalt::testing::TempDir;

namespace {

// Status holds the raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS. It stays -1
// when the pipe or the spawn fails, and WIFEXITED is false for -1, so the tests stop there.
struct HelperRun {
  int status = -1;
  std::string out;
};

// Runs the helper to its end and gives its exit status and what it printed.
HelperRun run_disk_full_helper(const std::vector<std::string>& args) {
  HelperRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv{const_cast<char*>(ZEPHALT_DISK_FULL_HELPER)};
  // The pointers borrow the strings in args, which outlive the spawn call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, ZEPHALT_DISK_FULL_HELPER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned == 0) {
    char buffer[4096];
    // Zero means end of file, which comes once no write end is open; this is why the parent closes
    // its own copy first. An interrupted read adds nothing and is tried again.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    // Waiting comes after the pipe is drained, so a helper that prints more than the pipe holds
    // can't block forever.
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  return run;
}

}  // namespace

TEST(DiskFull, TheLogKeepsOnlyWholeLinesAndGoesOnOnceSpaceIsFree) {
  TempDir tmp;
  constexpr std::uintmax_t kLimit = 16000;
  const HelperRun run = run_disk_full_helper({"log", (tmp / "logs").string(), std::to_string(kLimit)});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;

  // One file, or two when the run crossed UTC midnight.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs")) files.push_back(entry.path());
  // Directory order is unspecified, and the check of the last event depends on how the files are
  // joined.
  std::ranges::sort(files);
  ASSERT_FALSE(files.empty());
  std::string text;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_TRUE(text.ends_with("\n"));
  // The search starts before the final newline. For "a\nb\n" it finds index 1, and adding 1 gives
  // 2, the length of all but the last record. With a single record npos + 1 wraps to 0.
  EXPECT_LE(text.rfind('\n', text.size() - 2) + 1, kLimit) << "the records before the last one fit the limit";
  std::istringstream lines(text);
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << "torn line: " << line;
    events.push_back(nlohmann::json::parse(line)["fields"]["event"]);
  }
  EXPECT_GT(events.size(), 10u);
  EXPECT_LT(events.size(), 301u) << "the limit cut records";
  EXPECT_EQ(events.back(), "after.space.freed");
}

TEST(DiskFull, TheDatabaseAnswersDiskFullRetryableUntilSpaceIsFree) {
  TempDir tmp;
  const HelperRun run = run_disk_full_helper({"db", (tmp / "zephalt.db").string(), "400000"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.out;
  // The comparison is exact, so the failure must come first and the successful insert second, with
  // nothing else printed.
  EXPECT_EQ(run.out, "failed disk_full retryable\ninserted\n");
}
