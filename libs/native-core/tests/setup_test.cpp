#include "zephalt/core/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/core_harness.hpp"
#include "support/fake_thread_runtime.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/platform/host.hpp"

using namespace zephalt::core;
using namespace zephalt::testing;

TEST(Setup, DataFolderFromXdgOrHome) {
  TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
  EXPECT_EQ(resolve_data_dir().value(), tmp / "xdg" / "dev.zephalt.desktop");
  ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(resolve_data_dir().value(), tmp / ".local/share/dev.zephalt.desktop") << "a relative value is ignored";
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_data_dir().value(), tmp / ".local/share/dev.zephalt.desktop");

  ASSERT_TRUE(create_data_dir(tmp / "made/dev.zephalt.desktop"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "made/dev.zephalt.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(tmp / "file") << "x";
  auto refused = create_data_dir(tmp / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "data_dir_unavailable");
  EXPECT_EQ(refused.error().message(), "Zephalt couldn't open its data folder.");
}

// The set-up keeps a failure as the start-up error; the exit stops threads, then the core, then the log.
TEST(Setup, StartupErrorAndExitOrder) {
  TempDir tmp;
  const auto data = tmp / "dev.zephalt.desktop";
  CoreSetup first = setup_app_in(data, "2.0.0", ReleaseChannel::Beta);
  ASSERT_TRUE(first.core);
  ASSERT_TRUE(first.log.has_value());
  EXPECT_EQ(first.core_or_error().value(), first.core);

  CoreSetup second = setup_app_in(data, "2.0.0", ReleaseChannel::Beta);
  EXPECT_EQ(second.core, nullptr);
  ASSERT_TRUE(second.startup_error);
  EXPECT_EQ(second.startup_error->code(), "already_running");
  EXPECT_EQ(second.core_or_error().error().code(), "already_running");
  EXPECT_EQ(CoreSetup{}.core_or_error().error().code(), "core_unavailable");

  FakeThreadRuntime threads;
  threads.stop_error = ZepError(ErrorKind::Internal, "boom", "boom");
  const std::vector<std::string> live{"t1", "t2"};
  handle_exit(first, &threads, live);
  auto calls = threads.stop_calls();
  ASSERT_EQ(calls.size(), 2u) << "a failed stop does not stop the others";
  EXPECT_EQ(calls[0].reason, "Zephalt closed");
  EXPECT_TRUE(first.core->shutdown_done());
  EXPECT_FALSE(first.log.has_value()) << "the log writer is released last";
  EXPECT_EQ(event_types(all_events(*first.core)).back(), "app.stopped");

  // The log of the run holds the warnings for the threads and the start-up failure of the second set-up.
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("\"event\":\"thread.shutdown_failed\""), std::string::npos);
  EXPECT_NE(text.find("\"event\":\"app.stopped\""), std::string::npos);
}
