/*
 * Checks that a TaskPool survives a throwing task, grows to its thread cap and can give up on a
 * stuck task. Promises, futures and a latch order the test thread against the pool's threads, so
 * nothing here depends on sleeping.
 */
#include "zephalt/desktop/task_pool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "zephalt/desktop/crash_log.hpp"

namespace {

using namespace zephalt::desktop;

TEST(TaskPool, AThrowingTaskIsReportedAndThePoolGoesOn) {
  zephalt::testing::TempDir dir;
  install_crash_log(dir.path());
  TaskPool pool("test", 1, 1);
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task broke"); }));
  std::promise<void> after;
  ASSERT_TRUE(pool.spawn([&after] { after.set_value(); }));
  // The pool has one thread, so the second task starts after the first has ended; this wait
  // therefore orders the log read behind the throw.
  after.get_future().get();
  std::ifstream in(dir / "crash.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(line.ends_with(" panic at unknown:0: task broke")) << line;
}

TEST(TaskPool, TheBlockingPoolGrowsWhileTasksWaitUpToItsCap) {
  TaskPool pool("test-blocking", 0, 3);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::latch started(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.spawn([&started, released, i] {
      // The fourth task must not count down: taking a latch of 3 below zero is undefined
      // behaviour.
      if (i < 3) started.count_down();
      released.wait();
    }));
  }
  started.wait();  // three run at once: the pool grew
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  EXPECT_TRUE(pool.stop(std::chrono::seconds(30)));
  EXPECT_FALSE(pool.spawn([] {})) << "a stopped pool takes nothing";
}

TEST(TaskPool, StopWithABoundLeavesAStuckTaskBehind) {
  auto pool = std::make_unique<TaskPool>("test-stuck", 1, 1);
  std::promise<void> running;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is captured by copy, so its shared state outlives this frame if the thread does.
  ASSERT_TRUE(pool->spawn([&running, released] {
    running.set_value();
    released.wait();
  }));
  running.get_future().get();
  EXPECT_FALSE(pool->stop(std::chrono::milliseconds(1)));
  pool.reset();  // the pool object goes while its thread still runs
  release.set_value();
}

}  // namespace
