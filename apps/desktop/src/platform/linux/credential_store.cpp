// The credential store on the desktop's Secret Service, through libsecret. Every call runs on a
// private main context of the calling thread with a cancellable that a timer cancels at the time
// limit, so a store that never answers (locked, prompting, hung) cannot hold the caller.

#include "platform/credential_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <utility>

#include "zephalt/base/utf8.hpp"

namespace zephalt::desktop::platform {

namespace {

// The attribute names here must stay equal to the keys Attributes fills in, since those two
// strings address an entry. The flag makes lookups go by the attributes without also matching the
// schema's name. Static storage keeps the pointer valid while an asynchronous call is still using
// it.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "dev.zephalt.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &value;
}

// Errors that mean no store answers: no session bus, no Secret Service on it, or no answer in time.
bool means_unavailable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Owns the attribute table for one libsecret call. The table frees its keys and values with
// g_free, so both must be GLib-allocated copies, and copying the struct is disabled because two
// owners would release the same reference twice.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, std::string_view key)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    // The key is a string_view that need not end in a NUL, so it is copied by its length.
    g_hash_table_insert(table, g_strdup("account"), g_strndup(key.data(), key.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// One asynchronous call driven to its end on a private context, with the time limit.
class LimitedCall {
 public:
  // Making the private context the thread's default has GIO deliver the callbacks of calls started
  // afterwards to it. The object must therefore exist before its call is started, and be destroyed
  // on the same thread.
  explicit LimitedCall(std::chrono::milliseconds limit) : context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &LimitedCall::on_timeout, this, nullptr);
    // The timer sits on the private context, so it can fire only while that context is being
    // iterated, as wait() does.
    g_source_attach(timer_, context_);
  }
  ~LimitedCall() {
    // The timer goes first: draining the context further down could otherwise still run on_timeout
    // on an object being torn down, after its cancellable has been released.
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_ != nullptr) g_object_unref(result_);
    g_object_unref(cancel_);
    g_main_context_pop_thread_default(context_);
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_context_unref(context_);
  }
  LimitedCall(const LimitedCall&) = delete;
  LimitedCall& operator=(const LimitedCall&) = delete;

  [[nodiscard]] GCancellable* cancellable() const noexcept { return cancel_; }
  static void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer self) {
    // GIO lends the result only for the duration of the callback, so a reference is taken for the
    // finish function to use later; the destructor gives it back.
    static_cast<LimitedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs the context until the call has answered (after a cancellation it answers at once).
  [[nodiscard]] GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }

 private:
  // Cancelling does not end the wait by itself. It makes the pending call complete with an error,
  // which arrives through on_ready and lets wait() return. The flag is what later tells this
  // timeout apart from other I/O errors.
  static gboolean on_timeout(gpointer self) {
    auto* call = static_cast<LimitedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancel_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancel_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  // Asks the Secret Service itself, without libsecret: its calls on the default collection would
  // start an unlock or create prompt and wait for it. The default alias and the collection's
  // "Locked" property answer at once, with no prompt.
  std::expected<void, SecureStoreError> ready() override {
    // The limit applies to each call separately. Getting the bus, reading the alias and reading
    // the property can each use it up, so the whole check may take up to three times this long.
    const auto limit = std::min<std::chrono::milliseconds>(limit_, kSecureStoreReadyLimit);
    GDBusConnection* bus = nullptr;
    {
      LimitedCall call(limit);
      g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &LimitedCall::on_ready, &call);
      GError* error = nullptr;
      bus = g_bus_get_finish(call.wait(), &error);
      if (bus == nullptr) return std::unexpected(failure(error, call, limit));
    }
    // Starts out as success. service_call changes it only for failures that count, so a service
    // that doesn't support one of these questions still passes as ready.
    std::expected<void, SecureStoreError> outcome;
    GVariant* alias = service_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                   g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), limit, outcome);
    if (alias != nullptr) {
      const char* path = nullptr;
      // The path is borrowed from the reply, not copied, so alias must stay referenced until the
      // property call below is done with it.
      g_variant_get(alias, "(&o)", &path);
      // The Secret Service answers "/" for an alias that points to no collection.
      if (g_strcmp0(path, "/") == 0) {
        outcome =
            std::unexpected(SecureStoreError{SecureStoreErrorKind::Unavailable, "there is no default collection"});
      } else if (GVariant* locked = service_call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                                 G_VARIANT_TYPE("(v)"), limit, outcome);
                 locked != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(locked, "(v)", &value);
        // A property of another type is not taken as locked; only a boolean true makes the store
        // Rejected.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE) {
          outcome =
              std::unexpected(SecureStoreError{SecureStoreErrorKind::Rejected, "the default collection is locked"});
        }
        g_variant_unref(value);
        g_variant_unref(locked);
      }
      g_variant_unref(alias);
    }
    g_object_unref(bus);
    return outcome;
  }

  std::expected<void, SecureStoreError> store_secret(std::string_view key, std::string_view secret) override {
    if (!valid_secret_key(key)) return std::unexpected(SecureStoreError{SecureStoreErrorKind::InvalidKey, {}});
    Attributes attributes(service_, key);
    const std::string label = "Zephalt: " + std::string(key);
    SecretText value{std::string(secret)};
    // Created after the attributes, label and secret, so it is destroyed before them and its
    // context is drained while they still exist.
    LimitedCall call(limit_);
    secret_password_storev(schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value.view().data(),
                           call.cancellable(), &LimitedCall::on_ready, &call);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_finish(call.wait(), &error);
    if (!stored) return std::unexpected(failure(error, call));
    return {};
  }

  std::expected<std::optional<SecretText>, SecureStoreError> read_secret(std::string_view key) override {
    if (!valid_secret_key(key)) return std::unexpected(SecureStoreError{SecureStoreErrorKind::InvalidKey, {}});
    Attributes attributes(service_, key);
    LimitedCall call(limit_);
    secret_password_lookupv(schema(), attributes.table, call.cancellable(), &LimitedCall::on_ready, &call);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_finish(call.wait(), &error);
    // A null result can mean either a failure or that no entry matches, so the error is examined
    // first. Without one, null becomes an empty optional, which is a successful answer.
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return std::unexpected(failure(error, call));
    }
    if (found == nullptr) return std::optional<SecretText>{};
    SecretText text{std::string(found)};
    secret_password_free(found);  // wipes the library's copy
    return std::optional<SecretText>{std::move(text)};
  }

  std::expected<bool, SecureStoreError> delete_secret(std::string_view key) override {
    if (!valid_secret_key(key)) return std::unexpected(SecureStoreError{SecureStoreErrorKind::InvalidKey, {}});
    Attributes attributes(service_, key);
    LimitedCall call(limit_);
    secret_password_clearv(schema(), attributes.table, call.cancellable(), &LimitedCall::on_ready, &call);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_finish(call.wait(), &error);
    // FALSE is returned both for a failure and when nothing matched, so the error decides: with it
    // the call fails, without it the result is false, meaning there was nothing to remove.
    if (error != nullptr) return std::unexpected(failure(error, call));
    return removed != FALSE;
  }

 private:
  // One call to the Secret Service, answered within `limit`; on failure nothing, with `outcome` set,
  // except for a store that doesn't offer what was asked: that tells nothing, and the probe goes on.
  GVariant* service_call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                         GVariant* parameters, const GVariantType* reply_type, std::chrono::milliseconds limit,
                         std::expected<void, SecureStoreError>& outcome) const {
    // The time limit comes from this object's timer, through the cancellable; the D-Bus call
    // itself is left at its default timeout.
    LimitedCall call(limit);
    g_dbus_connection_call(bus, "org.freedesktop.secrets", path, interface, method, parameters, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &LimitedCall::on_ready, &call);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, call.wait(), &error);
    if (reply != nullptr) return reply;
    // These codes mean that the service lacks the method or property. Returning null with outcome
    // untouched keeps it a success, and since failure() is bypassed, the error has to be freed
    // here.
    if (!call.timed_out() && error != nullptr && error->domain == G_DBUS_ERROR) {
      switch (error->code) {
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        case G_DBUS_ERROR_NOT_SUPPORTED:
          g_error_free(error);
          return nullptr;
        default:
          break;
      }
    }
    // Removes the D-Bus error name that GLib puts in front of a remote message, leaving the plain
    // text for the caller.
    if (error != nullptr) g_dbus_error_strip_remote_error(error);
    outcome = std::unexpected(failure(error, call, limit));
    return nullptr;
  }

  [[nodiscard]] SecureStoreError failure(GError* error, const LimitedCall& call) const {
    return failure(error, call, limit_);
  }

  // Takes ownership of the error and frees it, so callers must not touch it afterwards. The
  // timeout is tested first because it surfaces as a cancellation error, whose text would hide the
  // real cause: with a limit of 2000 the message is "no answer within 2000 ms". The limit is a
  // parameter because ready() may use a shorter one than the store's own.
  [[nodiscard]] SecureStoreError failure(GError* error, const LimitedCall& call,
                                         std::chrono::milliseconds limit) const {
    SecureStoreError out;
    if (call.timed_out()) {
      out = {SecureStoreErrorKind::Unavailable, "no answer within " + std::to_string(limit.count()) + " ms"};
    } else if (error == nullptr) {
      out = {SecureStoreErrorKind::Rejected, "the operation failed without a reason"};
    } else {
      out = {means_unavailable(error) ? SecureStoreErrorKind::Unavailable : SecureStoreErrorKind::Rejected,
             core::to_valid_utf8(error->message != nullptr ? error->message : "")};
    }
    if (error != nullptr) g_error_free(error);
    return out;
  }

  std::string service_;
  std::chrono::milliseconds limit_;
};

}  // namespace

// Only stores the name and the limit. The bus is first contacted when a method is called, so an
// absent store shows up there and not here.
std::unique_ptr<CredentialStore> open_credential_store(std::string service, std::chrono::milliseconds call_limit) {
  return std::make_unique<SecretServiceStore>(std::move(service), call_limit);
}

}  // namespace zephalt::desktop::platform
