// Revealing a folder against a stand-in file manager on a private session bus (with_session.sh).

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zephalt/desktop/folder_opener.hpp"

namespace {

using namespace zephalt::desktop;

// Describes the one method the fake object offers: an array of URI strings and a startup id come
// in, and nothing goes out.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// org.freedesktop.FileManager1 on its own thread and main context: keeps the URIs it was asked to
// show, and refuses them when told to.
class FakeFileManager {
 public:
  // Returns only when the outcome of claiming the name is known, so a test can ask owns_name() at
  // once and a reveal cannot arrive before the name is settled.
  explicit FakeFileManager(bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FakeFileManager() {
    // Reading loop_ from this thread is in order: run() sets it before it reports a state under
    // the mutex, and the constructor waited for that report.
    g_main_loop_quit(loop_);
    // The callbacks use this object through a raw pointer, so the thread must end before the
    // members are destroyed.
    thread_.join();
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  [[nodiscard]] bool owns_name() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  // Hands out a copy made under the lock, as on_call appends from the other thread.
  [[nodiscard]] std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  enum class State { Starting, Owned, Failed };

  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers callbacks to the context that is the thread's default at the time of
    // registration, so this must come before the object and the name are set up.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    guint owner = 0;
    guint object = 0;
    if (bus != nullptr) {
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &FakeFileManager::on_acquired, &FakeFileManager::on_lost, this, nullptr);
    } else {
      // Without a bus no name callback will come, so the waiting constructor has to be released
      // from here.
      set_state(State::Failed);
    }
    g_main_loop_run(loop_);
    // Zero means that nothing was obtained. The name goes first, so no new caller finds it while
    // the object is being removed.
    if (owner != 0) g_bus_unown_name(owner);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    // The session connection is shared within the process, so the reference is dropped but the
    // connection is not closed.
    if (bus != nullptr) g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void set_state(State state) {
    {
      std::lock_guard lock(mutex_);
      // The first outcome stays: a name lost after it was owned does not turn Owned into Failed.
      if (state_ == State::Starting) state_ = state;
    }
    changed_.notify_all();
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeFileManager*>(self)->set_state(State::Owned);
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeFileManager*>(self)->set_state(State::Failed);
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (g_strcmp0(method, "ShowItems") != 0 || self->refuse_) {
      // Even a refusal has to be a reply, or the caller would wait for its own time limit. Its
      // text is what the refusal test looks for.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    gsize count = 0;
    // Only the array is newly allocated; the strings still belong to uris. They are therefore
    // copied first, then the array is freed and uris released.
    const gchar** items = g_variant_get_strv(uris, &count);
    {
      std::lock_guard lock(self->mutex_);
      for (gsize i = 0; i < count; ++i) self->shown_.emplace_back(items[i]);
    }
    g_free(static_cast<gpointer>(items));
    g_variant_unref(uris);
    // Sent after the URIs are stored, so a caller that has its answer can read them from shown()
    // without waiting. A null value stands for an empty result.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  bool refuse_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<std::string> shown_;
  GMainLoop* loop_ = nullptr;
  // Started in the constructor's body, when the other members already have their initial values.
  std::thread thread_;
};

TEST(Reveal, FileManagerShowsTheFolderAndAnswersFirst) {
  zephalt::testing::TempDir dir;
  const auto folder = dir / "data" / "logs";
  std::filesystem::create_directories(folder);
  FakeFileManager manager(false);
  ASSERT_TRUE(manager.owns_name());
  auto shown = system_folder_opener().reveal(folder);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + folder.string()});
}

TEST(Reveal, ARefusalWithNoOtherHandlerIsAnError) {
  zephalt::testing::TempDir dir;
  const auto folder = dir / "data";
  std::filesystem::create_directories(folder);
  {
    // The inner block ends the fake and gives its name up before the next reveal, which needs a
    // bus without a file manager.
    FakeFileManager manager(true);
    ASSERT_TRUE(manager.owns_name());
    auto shown = system_folder_opener().reveal(folder);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("refused"), std::string::npos) << shown.error();
  }
  // No file manager on the bus at all, and no handler for folders: an error, not success.
  auto shown = system_folder_opener().reveal(folder);
  ASSERT_FALSE(shown);
  // An empty path must end in an error too.
  EXPECT_FALSE(system_folder_opener().reveal("").has_value());
}

}  // namespace
