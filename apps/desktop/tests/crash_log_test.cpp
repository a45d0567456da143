#include "zephalt/desktop/crash_log.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::TempDir;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<UTC timestamp with milliseconds> panic at <location>: <message>".
const std::regex kLine(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) panic at ([^ ]+): (.*))");

TEST(CrashLog, LineFormatRedactsTheMessage) {
  EXPECT_EQ(crash_line("2026-03-05T10:00:00.123Z", "src/a.cpp:12", "bad state"),
            "2026-03-05T10:00:00.123Z panic at src/a.cpp:12: bad state\n");
  EXPECT_EQ(crash_line("2026-03-05T10:00:00.123Z", "unknown:0", ""), "2026-03-05T10:00:00.123Z panic at unknown:0: \n");
  const std::string line = crash_line("t", "f:1", "lost token=sk1234567890abcdef while saving");
  EXPECT_EQ(line.find("sk1234567890abcdef"), std::string::npos) << line;
  EXPECT_NE(line.find("[REDACTED]"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("t panic at f:1: lost ")) << line;
  EXPECT_TRUE(line.ends_with(" while saving\n")) << line;
}

TEST(CrashLog, AFaultCaughtAtATaskBoundaryWritesALineAndARecordAndTheProcessGoesOn) {
  TempDir dir;
  zephalt::testing::LogRecorder log;
  install_crash_log(dir.path());
  report_fault("unknown:0", "first token=abcdefghijkl");
  std::thread([] { report_fault("unknown:0", "second"); }).join();

  const auto lines = lines_of(dir / "crash.log");
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[2], "unknown:0");
  EXPECT_EQ(m[3].str().find("abcdefghijkl"), std::string::npos) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[3], "second");
  EXPECT_LE(lines[0].substr(0, 24), lines[1].substr(0, 24)) << "in the order they happened";

  const auto records = log.with_event("app.panic", "ERROR");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"]["location"], "unknown:0");
  EXPECT_EQ(records[0]["fields"]["message"].get<std::string>().find("abcdefghijkl"), std::string::npos);
  EXPECT_EQ(records[1]["fields"]["message"], "second");
}

TEST(CrashLog, AnUnwritableCrashLogStillGivesTheRecord) {
  TempDir dir;
  zephalt::testing::LogRecorder log;
  install_crash_log(dir / "missing-folder");
  report_fault("unknown:0", "nowhere to write");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder")) << "the folder is never created here";
  EXPECT_EQ(log.count("app.panic", "ERROR"), 1u);
}

// Each fault that ends the process runs in a forked child; the parent reads what it left in the
// folder both share.
class FatalFault : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir dir;
};

// An exception nothing handles: terminate is called while it is in flight, on this thread (no
// new thread in the forked child).
[[noreturn]] void throw_uncaught(bool text) {
  try {
    if (text) throw std::runtime_error("bad state password=hunter2hunter2");
    throw 42;
  } catch (...) {
    std::terminate();
  }
}

TEST_F(FatalFault, EachFatalFaultWritesExactlyOneLine) {
  struct Case {
    const char* what;
    void (*fault)();
    std::string location;  // a prefix
    std::string message;
  };
  const std::vector<Case> cases{
      {"panic", [] { panic("invariant broken: token=abcdefghij"); }, "", "invariant broken: token=[REDACTED]"},
      {"uncaught exception", [] { throw_uncaught(true); }, "unknown:0", "bad state password=[REDACTED]"},
      {"uncaught non-text exception", [] { throw_uncaught(false); }, "unknown:0", ""},
      {"segmentation fault", [] { std::raise(SIGSEGV); }, "unknown:0", "fatal signal SIGSEGV"},
      {"abort", [] { std::abort(); }, "unknown:0", "fatal signal SIGABRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "crash.log");
    const std::filesystem::path folder = dir.path();
    EXPECT_DEATH(
        {
          install_crash_log(folder);
          c.fault();
        },
        "");
    const auto lines = lines_of(dir / "crash.log");
    ASSERT_EQ(lines.size(), 1u) << "one line, also when the fault ends in abort";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    if (c.location.empty()) {
      EXPECT_NE(m[2].str().find("crash_log_test.cpp:"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(m[2], c.location);
    }
    EXPECT_EQ(m[3], c.message);
  }
}

struct FatalSignalCase {
  int number;
  std::string name;
};
const std::vector<FatalSignalCase> kFatalSignalCases{
    {SIGSEGV, "SIGSEGV"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},       {SIGABRT, "SIGABRT"},     {SIGTRAP, "SIGTRAP"},
    {SIGSYS, "SIGSYS"},       {SIGQUIT, "SIGQUIT"},     {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},     {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},     {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, "SIGRTMIN+0"}, {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
};

// The crash handler is installed once a process, over what each signal's action was then, and the
// fast death tests fork this process: so that they start alike wherever they run, the signals that
// the runner left ignored (a shell's background job ignores SIGINT and SIGQUIT) get their default
// action before any test.
const bool kSignalsAtDefault = [] {
  for (const FatalSignalCase& c : kFatalSignalCases) {
    struct sigaction current {};
    if (sigaction(c.number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      std::signal(c.number, SIG_DFL);
    }
  }
  return true;
}();

TEST_F(FatalFault, EverySignalThatEndsTheProcessWritesALine) {
  ASSERT_TRUE(kSignalsAtDefault);
  for (const FatalSignalCase& c : kFatalSignalCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "crash.log");
    const std::filesystem::path folder = dir.path();
    EXPECT_DEATH(
        {
          // The child starts with the signal deliverable and not ignored, whatever the test runner
          // left blocked or ignored.
          struct sigaction current {};
          sigaction(c.number, nullptr, &current);
          if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) std::signal(c.number, SIG_DFL);
          sigset_t only{};
          sigemptyset(&only);
          sigaddset(&only, c.number);
          pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
          install_crash_log(folder);
          std::raise(c.number);
        },
        "");
    const auto lines = lines_of(dir / "crash.log");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[2], "unknown:0");
    EXPECT_EQ(m[3], "fatal signal " + c.name);
  }
}

// Ends a death test's child that checked what it saw: status 7 when all was as expected. Its own
// temporary folder is removed first (the exit runs no destructor).
[[noreturn]] void leave(const TempDir& dir, bool as_expected) {
  std::error_code ignored;
  std::filesystem::remove_all(dir.path(), ignored);
  std::_Exit(as_expected ? 7 : 1);
}

// A signal the process ignored before the crash handler came, sent to it from outside, still ends
// nothing: no line is written, and a fatal signal after it still gets its line. Each case runs in a fresh
// process (the handler is installed once a process).
TEST_F(FatalFault, AnIgnoredSignalSentFromOutsideWritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int number : {SIGQUIT, SIGXFSZ, SIGTRAP}) {
    SCOPED_TRACE(number);
    EXPECT_EXIT(
        {
          std::signal(number, SIG_IGN);
          install_crash_log(dir.path());
          ::kill(::getpid(), number);
          std::raise(number);
          leave(dir, !std::filesystem::exists(dir / "crash.log"));
        },
        ::testing::ExitedWithCode(7), "");
  }
  // After one: a signal that ends the process (here in a child of the test's own) still gets its line.
  EXPECT_EXIT(
      {
        std::signal(SIGQUIT, SIG_IGN);
        install_crash_log(dir.path());
        std::raise(SIGQUIT);
        const pid_t child = ::fork();
        if (child == 0) {
          std::raise(SIGTRAP);
          std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto lines = lines_of(dir / "crash.log");
        const bool written = lines.size() == 1 && lines[0].ends_with("fatal signal SIGTRAP");
        leave(dir, WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP && written);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(CrashLog, ASignalHandledElsewhereIsLeftToItsHandler) {
  TempDir dir;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &before), 0);
  install_crash_log(dir.path());
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
