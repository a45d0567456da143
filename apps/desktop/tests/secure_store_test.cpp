/*
 * Tests the credential store probe and the check command built on it, using in-memory stores in
 * place of the system's. ScriptedStore answers with whatever the test chose and notes the calls,
 * which shows how the probe reacts to each kind of answer; GatedStore blocks a write to keep a
 * probe unfinished. The check tests follow one run into its JSON answer, its log record and its
 * stored event. They also depend on the start time of the last check, kept in the harness state,
 * which decides whether another check is accepted.
 */
#include "zephalt/desktop/secure_store.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

// Any word other than "unavailable" becomes Rejected, so the "rejected" used below needs no branch
// of its own.
SecureStoreError store_error(const std::string& answer) {
  if (answer == "unavailable") return {SecureStoreErrorKind::Unavailable, "no service"};
  return {SecureStoreErrorKind::Rejected, "locked"};
}

// A store whose every answer is set by the test; it keeps the calls and the value it was given.
class ScriptedStore final : public CredentialStore {
 public:
  // Each word selects an answer. write takes "ok" or an error word; read takes "same", "other",
  // "none" or an error word; remove takes "ok", "missing" or an error word.
  std::string write = "ok", read = "same", remove = "ok";
  std::vector<std::string> calls;
  std::string held;
  std::vector<std::string> keys;

  std::expected<void, SecureStoreError> store_secret(std::string_view key, std::string_view secret) override {
    calls.emplace_back("store");
    keys.emplace_back(key);
    // Kept even when the write is about to fail, so a test can still examine the value or search
    // the logs for it.
    held = std::string(secret);
    if (write != "ok") return std::unexpected(store_error(write));
    return {};
  }
  std::expected<std::optional<SecretText>, SecureStoreError> read_secret(std::string_view) override {
    calls.emplace_back("read");
    if (read == "same") return std::optional<SecretText>(SecretText(held));
    if (read == "other") return std::optional<SecretText>(SecretText("something else"));
    // A successful read that found no entry, which is different from the error returned below.
    if (read == "none") return std::optional<SecretText>{};
    return std::unexpected(store_error(read));
  }
  std::expected<bool, SecureStoreError> delete_secret(std::string_view) override {
    calls.emplace_back("delete");
    if (remove == "ok") return true;
    // False reports that there was nothing to delete; it is still a successful call.
    if (remove == "missing") return false;
    return std::unexpected(store_error(remove));
  }
};

// The comma goes in only once something has been written, so store, read and delete give
// "store,read,delete" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

std::string kind_name(const std::expected<void, SecureStoreError>& outcome) {
  if (outcome) return "ok";
  switch (outcome.error().kind) {
    case SecureStoreErrorKind::InvalidKey:
      return "InvalidKey";
    case SecureStoreErrorKind::Unavailable:
      return "Unavailable";
    case SecureStoreErrorKind::Rejected:
      return "Rejected";
    case SecureStoreErrorKind::Mismatch:
      return "Mismatch";
  }
  // Reached only if the kind is none of the four values handled above.
  return "?";
}

TEST(SecureStoreProbe, OutcomeOfEachStoreAnswerAndTheEntryAlwaysRemoved) {
  for (const auto& [line, cells] : zephalt::testing::read_table("secure_store_probe.tsv")) {
    SCOPED_TRACE("secure_store_probe.tsv line " + std::to_string(line));
    // The columns are the write, read and remove answers, then the expected outcome and the
    // expected calls in order.
    ASSERT_EQ(cells.size(), 5u);
    // A new store for each row keeps the recorded calls and the held value from carrying over.
    ScriptedStore store;
    store.write = cells[0];
    store.read = cells[1];
    store.remove = cells[2];
    const auto outcome = probe_secure_store(store);
    EXPECT_EQ(kind_name(outcome), cells[3]);
    EXPECT_EQ(joined(store.calls), cells[4]);
    for (const auto& key : store.keys) EXPECT_EQ(key, kProbeKey);
    // A fresh version-4 UUID, lower-case and hyphenated.
    ASSERT_EQ(store.held.size(), 36u);
    // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version
    // digit.
    EXPECT_EQ(store.held[14], '4');
    // Index 19 starts the fourth group (14 + 4 digits + 1 hyphen) and carries the variant, which
    // limits it to 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(store.held[19]), std::string::npos);
    EXPECT_EQ(store.held.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(SecureStoreError, TextsAndUserMessages) {
  struct Case {
    SecureStoreError error;
    std::string text;
    std::string message;
  };
  // Shared by InvalidKey and Mismatch: their technical texts differ, but the user reads the same
  // advice.
  const std::string unexpected =
      "The credential store returned unexpected data. Run the check again; if it keeps failing, export diagnostics.";
  const std::vector<Case> cases = {
      {{SecureStoreErrorKind::InvalidKey, {}}, "the secret key is invalid", unexpected},
      {{SecureStoreErrorKind::Unavailable, "no bus"},
       "the system credential store is unavailable: no bus",
       "Your system credential store isn't available. Zephalt can't save provider credentials securely until it is."},
      {{SecureStoreErrorKind::Rejected, "locked"},
       "the system credential store rejected the operation: locked",
       "Your system credential store refused access. Check that it's unlocked, then run the check again."},
      {{SecureStoreErrorKind::Mismatch, {}}, "the stored secret could not be read back correctly", unexpected},
  };
  // The detail, such as "no bus", belongs in text() and must not show up in the message for the
  // user.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.user_message(), c.message);
  }
}

TEST(SecureStoreKey, Charset) {
  for (std::string_view key : {"diagnostics:probe", "provider.claude_key-2", "a"})
    EXPECT_TRUE(valid_secret_key(key)) << key;
  // The last key is a letter outside ASCII; the empty key is refused as well, so one character is
  // the shortest accepted length.
  for (std::string_view key : {"", "Diagnostics", "with space", "a/b", "é"}) EXPECT_FALSE(valid_secret_key(key)) << key;
}

TEST(SecureStoreCheck, FailedStoreAnswersOkFalseWarnsAndRecords) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  ScriptedStore store;
  store.write = "rejected";
  const auto before = h.count("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked'");
  auto r = check_secure_store(h.state, store);
  // A failing store is a result of the check and not a failure of the command: the call succeeds
  // and carries ok = false.
  ASSERT_TRUE(r) << describe(r);
  std::vector<std::string> keys;
  for (const auto& [key, value] : r->items()) keys.push_back(key);
  // Comparing the lists fixes the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "backend", "checkedAt", "message"}));
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["backend"], "Secret Service");
  EXPECT_EQ((*r)["message"],
            "Your system credential store refused access. Check that it's unlocked, then run the check again.");
  const auto warned = logs.with_event("secure_store.check_failed", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["target"], "zephalt_desktop_lib::commands");
  EXPECT_EQ(warned[0]["fields"]["backend"], "Secret Service");
  EXPECT_EQ(warned[0]["fields"]["error"], "the system credential store rejected the operation: locked");
  // The probe value appears in no log record.
  for (const auto& record : logs.records()) EXPECT_EQ(record.dump().find(store.held), std::string::npos);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked'"), before + 1);
  // SQLite's json_extract turns a JSON false into 0, hence the comparison with a number.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked' AND "
                    "json_extract(payload, '$.ok') = 0 AND json_extract(payload, '$.backend') = 'Secret Service'"),
            1);
}

TEST(SecureStoreCheck, SecondCheckWithinTwoSecondsIsRefusedSilently) {
  DesktopHarness h;
  ScriptedStore store;
  auto first = check_secure_store(h.state, store);
  ASSERT_TRUE(first) << describe(first);
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["message"], nullptr);
  // Taken after the accepted check, so any event written by the refused one would show as a
  // difference.
  const auto events = h.count("SELECT COUNT(*) FROM events");
  // Starts recording only now, which leaves out whatever the first check logged.
  zephalt::testing::LogRecorder logs;
  auto second = check_secure_store(h.state, store);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().to_json().dump(),
      R"({"category":"validation","code":"check_too_soon","message":"A credential store check just ran. Try again in a moment.","retryable":false})");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events"), events);
  EXPECT_TRUE(logs.records().empty());
  // These are the calls of the first check alone: the refused one did not reach the store.
  EXPECT_EQ(joined(store.calls), "store,read,delete");

  // Two seconds after the start of the accepted check, the next one is accepted.
  h.state.last_secure_store_check = *h.state.last_secure_store_check - kSecureStoreCheckInterval;
  // Moving the recorded start back by the whole interval takes the place of sleeping. It relies on
  // the first check having set that time.
  auto third = check_secure_store(h.state, store);
  ASSERT_TRUE(third) << describe(third);
}

// A store whose write waits until the test lets it go, to hold a probe open.
class GatedStore final : public CredentialStore {
 public:
  // Guards the counters, the gate and the held value. It is public, like changed, because the test
  // waits on them directly.
  std::mutex mutex;
  std::condition_variable changed;
  int writers_inside = 0;
  int most_inside = 0;
  bool open = false;

  std::expected<void, SecureStoreError> store_secret(std::string_view, std::string_view secret) override {
    std::unique_lock lock(mutex);
    ++writers_inside;
    // Keeps the highest number of writers seen at once; two overlapping probes would leave 2 here.
    most_inside = std::max(most_inside, writers_inside);
    changed.notify_all();
    // Waiting releases the mutex, so a second writer could get in and be counted. If the lock
    // stayed held, this store would itself keep the writers apart and the test would prove
    // nothing.
    changed.wait(lock, [&] { return open; });
    held = std::string(secret);
    --writers_inside;
    return {};
  }
  std::expected<std::optional<SecretText>, SecureStoreError> read_secret(std::string_view) override {
    std::lock_guard lock(mutex);
    return std::optional<SecretText>(SecretText(held));
  }
  std::expected<bool, SecureStoreError> delete_secret(std::string_view) override { return true; }

 private:
  std::string held;
};

TEST(SecureStoreCheck, ACheckTwoSecondsAfterAnUnfinishedOneWaitsForItsProbe) {
  DesktopHarness h;
  GatedStore store;
  std::thread first([&] { EXPECT_TRUE(check_secure_store(h.state, store)); });
  {
    // Once a writer is inside, the first check has been accepted and its start time is set, so the
    // block below can change it.
    std::unique_lock lock(store.mutex);
    store.changed.wait(lock, [&] { return store.writers_inside == 1; });
  }
  {
    // The first check is still running and shares this state. The lock can be had only because the
    // check does not hold this mutex during its probe; if it did, the test would hang, as the gate
    // opens later.
    std::lock_guard lock(h.state.secure_store_check_mutex);
    *h.state.last_secure_store_check -= kSecureStoreCheckInterval;
  }
  // With the start time moved back this check is not refused as too soon, so the unfinished probe
  // is all that can hold it up.
  std::thread second([&] { EXPECT_TRUE(check_secure_store(h.state, store)); });
  {
    // Changing open under the mutex keeps a writer from testing the old value and then missing the
    // notification.
    std::lock_guard lock(store.mutex);
    store.open = true;
  }
  store.changed.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(store.most_inside, 1);
  // Waiting must not drop a check: both of them record an event.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked'"), 2);
}

}  // namespace
