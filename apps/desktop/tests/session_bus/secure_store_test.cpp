// The check against the system's credential store. Each suite runs only under its wrapper
// (with_session.sh), which sets up the store it expects.

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/desktop/secure_store.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::DesktopHarness;
using zephalt::testing::describe;

std::int64_t checked_events(DesktopHarness& h, bool ok) {
  return h.count(std::string("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked' AND "
                             "json_extract(payload, '$.backend') = 'Secret Service' AND json_extract(payload, '$.ok') = ") +
                 (ok ? "1" : "0"));
}

TEST(StoreWorks, CheckSucceedsAndLeavesNoEntry) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  auto r = check_secure_store(h.state, system_credential_store());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["backend"], "Secret Service");
  EXPECT_EQ((*r)["message"], nullptr);
  EXPECT_EQ(checked_events(h, true), 1);
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().dump();
  auto left = system_credential_store().read_secret(kProbeKey);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_FALSE(left->has_value());
}

TEST(StoreWorks, EntryOperations) {
  CredentialStore& store = system_credential_store();
  const std::string_view key = "test:entry-operations";
  ASSERT_TRUE(store.store_secret(key, "first"));
  ASSERT_TRUE(store.store_secret(key, "second"));  // replaces
  auto read = store.read_secret(key);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->view(), "second");
  auto removed = store.delete_secret(key);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = store.delete_secret(key);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);  // nothing left: not an error
  read = store.read_secret(key);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  auto invalid = store.store_secret("Not A Key", "x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, SecureStoreErrorKind::InvalidKey);
}

TEST(StoreUnavailable, CheckAnswersUnavailableAndRecordsTheFailure) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  auto r = check_secure_store(h.state, system_credential_store());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["backend"], "Secret Service");
  EXPECT_EQ((*r)["message"],
            "Your system credential store isn't available. Zephalt can't save provider credentials securely until it is.");
  EXPECT_EQ(checked_events(h, false), 1);
  const auto warned = logs.with_event("secure_store.check_failed", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0]["fields"]["error"].get<std::string>().starts_with(
      "the system credential store is unavailable: "))
      << warned[0].dump();
}

}  // namespace
