/*
 * Each value listed for Scope and ThreadStatus must survive the trip to its name and back, and
 * names that are nearly right must be refused.
 */
#include "zephalt/core/vocabulary.hpp"

#include <gtest/gtest.h>

using namespace zephalt::core;

TEST(Vocabulary, NamesRoundTripAndMatchExactly) {
  for (Scope s : enum_values<Scope>()) EXPECT_EQ(enum_from_name<Scope>(enum_name(s)), s);
  for (ThreadStatus s : enum_values<ThreadStatus>()) EXPECT_EQ(enum_from_name<ThreadStatus>(enum_name(s)), s);
  EXPECT_EQ(enum_name(Scope::NetworkOther), "network.other");
  EXPECT_EQ(scope_label(Scope::NetworkOther), "Network access");
  EXPECT_EQ(scope_label(Scope::Destructive), "Destructive operations");
  EXPECT_EQ(enum_name(ThreadStatus::Offline), "offline");
  EXPECT_EQ(enum_from_name<PermissionMode>("Plan"), std::nullopt);
  EXPECT_EQ(enum_from_name<PermissionMode>(" plan"), std::nullopt);
  EXPECT_EQ(enum_from_name<ApprovalDecision>("approve-once"), std::nullopt);
  // The round trip passes for any number of values; this count notices a status added or dropped.
  EXPECT_EQ(enum_count<ThreadStatus>, 18u);
}
