#include "zephalt/providers/claude/interrupts.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zephalt::providers::claude {
namespace {

using Clock = std::chrono::steady_clock;

// Far enough that only a lost wake-up could reach it.
Clock::time_point far() { return Clock::now() + std::chrono::hours(1); }

TEST(PendingInterrupt, AnswersReachTheWaiterOfTheirId) {
  PendingInterrupt pending;
  auto waiter = pending.arm("r1");
  EXPECT_FALSE(pending.complete("other", true));
  std::thread tool([&] { EXPECT_TRUE(pending.complete("r1", true)); });
  EXPECT_EQ(pending.wait(waiter, far()), InterruptAnswer::Confirmed);
  tool.join();
  EXPECT_FALSE(pending.complete("r1", true));  // answered once

  waiter = pending.arm("r2");
  EXPECT_TRUE(pending.complete("r2", false));
  EXPECT_EQ(pending.wait(waiter, far()), InterruptAnswer::Refused);
}

TEST(PendingInterrupt, ExpiredOrReplacedWaitersLeaveTheNewerOneInPlace) {
  PendingInterrupt pending;
  auto first = pending.arm("r1");
  auto second = pending.arm("r2");
  // The replaced interrupt wakes at once and does not remove the newer one.
  EXPECT_EQ(pending.wait(first, far()), InterruptAnswer::Closed);
  EXPECT_FALSE(pending.complete("r1", true));
  EXPECT_TRUE(pending.complete("r2", true));
  EXPECT_EQ(pending.wait(second, far()), InterruptAnswer::Confirmed);

  auto third = pending.arm("r3");
  EXPECT_EQ(pending.wait(third, Clock::now()), InterruptAnswer::NoAnswer);
  EXPECT_FALSE(pending.complete("r3", true));  // gave up: a late answer finds nobody
}

TEST(PendingInterrupt, EndOfOutputWakesTheWaiter) {
  PendingInterrupt pending;
  auto waiter = pending.arm("r1");
  std::thread reader([&] { pending.close(); });
  EXPECT_EQ(pending.wait(waiter, far()), InterruptAnswer::Closed);
  reader.join();
  pending.close();  // nothing waits: no effect
}

}  // namespace
}  // namespace zephalt::providers::claude
