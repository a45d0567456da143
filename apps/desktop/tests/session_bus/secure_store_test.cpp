// The check against the system's credential store. Each suite runs only under its wrapper
// (with_session.sh), which sets up the store it expects.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/desktop/secure_store.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

// Counts the recorded checks with the given result; json_extract yields 1 for a JSON true and 0
// for false.
std::int64_t checked_events(DesktopHarness& h, bool ok) {
  return h.count(
      std::string("SELECT COUNT(*) FROM events WHERE type = 'secure_store.checked' AND "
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
  // The text after << is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().dump();
  auto left = system_credential_store().read_secret(kProbeKey);
  ASSERT_TRUE(left) << left.error().text();
  // The read itself succeeded and found nothing, which shows that the probe removed its entry.
  EXPECT_FALSE(left->has_value());
}

TEST(StoreWorks, EntryOperations) {
  CredentialStore& store = system_credential_store();
  const std::string_view key = "test:entry-operations";
  ASSERT_TRUE(store.store_secret(key, "first"));
  ASSERT_TRUE(store.store_secret(key, "second"));  // replaces
  auto read = store.read_secret(key);
  // Two layers are tested before the value is used: whether the call worked, and whether an entry
  // was there.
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
  // Capitals and spaces are outside the allowed characters, and the store itself reports that as
  // InvalidKey.
  EXPECT_EQ(invalid.error().kind, SecureStoreErrorKind::InvalidKey);
}

// A call to the keyring daemon on the session bus; its answer, or nothing.
GVariant* keyring_call(const char* path, const char* interface, const char* method, GVariant* parameters) {
  // Null is returned both when there is no bus and when the call fails. Any other result is a
  // reference that the caller must release.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// A store that could only be used after a prompt is told apart at once, without one: the probe
// gets its answer long before the store's own call limit.
TEST(StoreLocked, ALockedDefaultCollectionIsToldWithoutAPrompt) {
  // The call limit is ten minutes, so a probe that waited for a prompt would stall the test
  // instead of passing slowly.
  auto store = zephalt::desktop::platform::open_credential_store("dev.zephalt.test", std::chrono::minutes(10));
  ASSERT_TRUE(store->ready()) << store->ready().error().text();
  // Lock takes object paths, so the alias "default" is first resolved to the collection it stands
  // for.
  GVariant* alias = keyring_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                 g_variant_new("(s)", "default"));
  ASSERT_NE(alias, nullptr);
  const char* path = nullptr;
  // The & in the format borrows the path from alias instead of copying it, so alias may be
  // released only after the Lock call has used it.
  g_variant_get(alias, "(&o)", &path);
  // The ^ao format reads an array of paths up to a closing null pointer.
  const char* paths[] = {path, nullptr};
  GVariant* locked =
      keyring_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
  g_variant_unref(alias);
  // Shows that the daemon answered the Lock call; the content of its reply is not examined.
  ASSERT_NE(locked, nullptr);
  g_variant_unref(locked);
  auto probe = probe_secure_store(*store);
  ASSERT_FALSE(probe);
  // A locked collection counts as a rejection, unlike a missing one, which the next test expects
  // as unavailable.
  EXPECT_EQ(probe.error().text(),
            "the system credential store rejected the operation: the default collection is locked");
}

TEST(StoreEmpty, AMissingDefaultCollectionIsToldWithoutAPrompt) {
  auto store = zephalt::desktop::platform::open_credential_store("dev.zephalt.test", std::chrono::minutes(10));
  auto probe = probe_secure_store(*store);
  ASSERT_FALSE(probe);
  // With nothing to unlock, the probe must name the missing collection as the cause and not wait
  // for one to be created.
  EXPECT_EQ(probe.error().text(), "the system credential store is unavailable: there is no default collection");
}

TEST(StoreUnavailable, CheckAnswersUnavailableAndRecordsTheFailure) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  auto r = check_secure_store(h.state, system_credential_store());
  // The command still succeeds when there is no store to talk to; the failure is carried by ok,
  // the message, the event and the warning.
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["backend"], "Secret Service");
  EXPECT_EQ(
      (*r)["message"],
      "Your system credential store isn't available. Zephalt can't save provider credentials securely until it is.");
  EXPECT_EQ(checked_events(h, false), 1);
  const auto warned = logs.with_event("secure_store.check_failed", "WARN");
  ASSERT_EQ(warned.size(), 1u);
  // Only the beginning is compared, as the rest of the text gives the underlying cause and may
  // vary with the environment.
  EXPECT_TRUE(
      warned[0]["fields"]["error"].get<std::string>().starts_with("the system credential store is unavailable: "))
      << warned[0].dump();
}

}  // namespace

namespace {

// Owns the credential store's bus name on a connection of its own and never answers a call, as a
// store waiting on a prompt nobody sees.
class SilentStore {
 public:
  // A private connection keeps the filter away from the process's shared one and can be closed
  // freely. Each early return leaves owned_ false, which the tests assert on before they go
  // further.
  SilentStore() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    // The message bus flag makes GDBus introduce itself to the bus, which is needed before a name
    // can be requested.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ == nullptr) return;
    // Installed before the name is requested, so a call to the store cannot arrive while nothing
    // drops it.
    g_dbus_connection_add_filter(connection_, &SilentStore::swallow, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      // If the name is already taken, the bus answers with another code instead of queueing this
      // connection, and owned_ stays false.
      owned_ = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  ~SilentStore() {
    if (connection_ != nullptr) {
      // Closing the connection makes the bus release the name, so the next test can claim it
      // again.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  SilentStore(const SilentStore&) = delete;
  SilentStore& operator=(const SilentStore&) = delete;
  [[nodiscard]] bool owned() const noexcept { return owned_; }

 private:
  // Drops every incoming call for the store, so none is ever answered.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    // Outgoing messages and replies pass, which the RequestName call above depends on. Calls to
    // the Peer interface pass too, so GDBus can still answer a ping.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Peer") != 0) {
      // A filter owns the message it is given: to drop it, it must release it and return null.
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

TEST(StoreSilent, EveryCallEndsAtTheTimeLimitAsUnavailable) {
  SilentStore silent;
  ASSERT_TRUE(silent.owned());
  // The limit appears in the expected text: 300 milliseconds gives "no answer within 300 ms".
  auto store = zephalt::desktop::platform::open_credential_store("dev.zephalt.test", std::chrono::milliseconds(300));
  auto stored = store->store_secret("test:silent", "value");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, SecureStoreErrorKind::Unavailable);
  EXPECT_EQ(stored.error().text(), "the system credential store is unavailable: no answer within 300 ms");
  // The earlier timeout must not leave the store unusable or hanging: a second call ends in the
  // same kind of error.
  auto read = store->read_secret("test:silent");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SecureStoreErrorKind::Unavailable);
  auto probe = probe_secure_store(*store);
  ASSERT_FALSE(probe);
  // Only the kind is compared here; the next test pins down which limit ends a probe.
  EXPECT_EQ(probe.error().kind, SecureStoreErrorKind::Unavailable);
}

// A store that never answers is given up on at the check's short limit, not at the call limit.
TEST(StoreSilent, TheProbeLearnsWithinMomentsThatNoStoreAnswers) {
  SilentStore silent;
  ASSERT_TRUE(silent.owned());
  // The call limit is made far longer than the probe's, so the number in the error tells which of
  // the two ended the wait.
  auto store = zephalt::desktop::platform::open_credential_store("dev.zephalt.test", std::chrono::minutes(10));
  auto probe = probe_secure_store(*store);
  ASSERT_FALSE(probe);
  // The limit is converted to milliseconds to match the error text; a limit of two seconds would
  // read "2000 ms".
  EXPECT_EQ(probe.error().text(), "the system credential store is unavailable: no answer within " +
                                      std::to_string(std::chrono::milliseconds(kSecureStoreReadyLimit).count()) +
                                      " ms");
}

}  // namespace
