#include "zephalt/desktop/setup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/desktop/host_commands.hpp"
#include "zephalt/desktop/permission_commands.hpp"
#include "zephalt/desktop/settings_commands.hpp"
#include "zephalt/threads/start.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::ErrorKind;
using zephalt::core::ZepError;
using zephalt::testing::LogRecorder;
using zephalt::testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SetupOptions options_for(const std::filesystem::path& data_dir) {
  SetupOptions options = SetupOptions::standard();
  options.resolve_data_dir = [data_dir] { return zephalt::core::Result<std::filesystem::path>(data_dir); };
  options.install_crash_log = false;  // the process-wide handlers are tested on their own
  return options;
}

// One set-up with the services it produced, released in the host's order at the end.
struct Started {
  explicit Started(const SetupOptions& options, std::vector<std::string> removed = {}) {
    services = setup_app(state, removed, options);
  }
  ~Started() {
    services.threads.reset();
    if (state.runtime) state.runtime->shutdown();
  }
  CommandResult boot_answer() { return boot(state, {}); }
  AppState state;
  SetupServices services;
};

std::string error_json(const CommandResult& result) {
  if (result) return "success: " + result->dump();
  return result.error().to_json().dump();
}

TEST(Setup, FullStartHasEveryService) {
  TempDir home;
  LogRecorder log;
  Started s(options_for(home / "data"), {"WEBKIT_INSPECTOR_SERVER", "webview2_x"});
  EXPECT_FALSE(s.state.startup_error);
  ASSERT_TRUE(s.state.runtime);
  EXPECT_TRUE(s.state.permissions);
  ASSERT_TRUE(s.services.threads);
  EXPECT_TRUE(s.services.threads->runtime);
  EXPECT_TRUE(s.services.providers);
  EXPECT_EQ(s.state.paths.database, home / "data" / "zephalt.db");
  EXPECT_EQ(s.state.paths.log_dir, home / "data" / "logs");
  EXPECT_EQ(s.state.paths.backup_dir, home / "data" / "backups");
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "zephalt.lock"));

  const auto booted = s.boot_answer();
  ASSERT_TRUE(booted);
  EXPECT_TRUE((*booted)["startupError"].is_null());
  EXPECT_EQ((*booted)["info"]["channel"], "beta");

  // The removed names: one warning naming both.
  const auto warnings = log.with_event("environment.webview_overrides_removed", "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["fields"]["variables"], (nlohmann::json{"WEBKIT_INSPECTOR_SERVER", "webview2_x"}));
  EXPECT_EQ(log.count("app.startup_failed"), 0u);
}

TEST(Setup, AHeldLockLeavesTheOtherProcessAndTheLockFileAlone) {
  TempDir home;
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  // Another process's lock (a separate open file description takes its own flock).
  const int held = ::open((data / "zephalt.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "pid 1234\n", 9), 9);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  LogRecorder log;
  {
    Started s(options_for(data), {});
    EXPECT_FALSE(s.state.runtime);
    EXPECT_FALSE(s.state.permissions);
    EXPECT_FALSE(s.services.threads->runtime);
    const std::string expected =
        R"({"category":"internal","code":"already_running","message":"Zephalt is already running with this data )"
        R"(folder. Switch to the open Zephalt window.","retryable":false})";
    const auto booted = s.boot_answer();
    ASSERT_TRUE(booted);
    EXPECT_EQ((*booted)["startupError"].dump(), expected);
    // A command that needs the core answers the same error.
    CommandCall call;
    EXPECT_EQ(error_json(settings_get(s.state, call)), expected);
    EXPECT_EQ(error_json(permission_profiles_list(s.state, call)), expected);
  }
  EXPECT_EQ(read_file(data / "zephalt.lock"), "pid 1234\n") << "not truncated";
  EXPECT_EQ(log.count("app.startup_failed", "ERROR"), 1u);
  EXPECT_EQ(log.count("ipc.command_failed"), 0u);
  EXPECT_FALSE(std::filesystem::exists(data / "zephalt.db")) << "nothing opened past the lock";
  ::close(held);
}

TEST(Setup, ADatabaseOfANewerBuildIsLeftUntouchedAndTheLockReleased) {
  TempDir home;
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  {
    auto conn = zephalt::core::open_database(data / "zephalt.db");
    ASSERT_TRUE(conn) << conn.error().full_text();
    ASSERT_TRUE(zephalt::core::ensure_migrations_table(*conn));
    ASSERT_TRUE(
        conn->execute("INSERT INTO schema_migrations (version, name, checksum, applied_at) "
                      "VALUES (999, 'later', 'x', '2030-01-01T00:00:00.000Z')"));
  }
  const std::string before = read_file(data / "zephalt.db");
  {
    Started s(options_for(data), {});
    ASSERT_TRUE(s.state.startup_error);
    EXPECT_EQ(s.state.startup_error->code, "schema_too_new");
    EXPECT_EQ(s.state.startup_error->category, ErrorKind::Database);
    EXPECT_FALSE(s.state.runtime);
  }
  EXPECT_EQ(read_file(data / "zephalt.db"), before);
  EXPECT_TRUE(!std::filesystem::exists(data / "backups") || std::filesystem::is_empty(data / "backups"));
  const int fd = ::open((data / "zephalt.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock was released";
  ::close(fd);
}

TEST(Setup, APermissionEngineFailureLeavesOutPermissionsAndThreadsOnly) {
  TempDir home;
  LogRecorder log;
  SetupOptions options = options_for(home / "data");
  options.expire_left_pending = [](zephalt::permissions::PermissionService&) -> zephalt::core::Status {
    return zephalt::core::fail(ZepError(ErrorKind::Database, "database_error", "The store is broken."));
  };
  Started s(options, {});
  EXPECT_FALSE(s.state.startup_error);
  EXPECT_TRUE(s.state.runtime);
  EXPECT_FALSE(s.state.permissions);
  EXPECT_FALSE(s.services.threads->runtime);

  const auto booted = s.boot_answer();
  ASSERT_TRUE(booted);
  EXPECT_TRUE((*booted)["startupError"].is_null());
  CommandCall call;
  EXPECT_EQ(error_json(permission_profiles_list(s.state, call)),
            R"({"category":"internal","code":"permissions_unavailable","message":"Zephalt's permission engine isn't )"
            R"(available.","retryable":false})");
  EXPECT_TRUE(settings_get(s.state, call)) << "the core itself is there";

  const auto failed = log.with_event("permissions.start_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["target"], "zephalt_desktop_lib::permission_commands");
  EXPECT_NE(failed[0]["fields"]["error"].get<std::string>().find("The store is broken."), std::string::npos);
  EXPECT_EQ(log.count("ipc.command_failed"), 0u);
  EXPECT_EQ(log.count("environment.webview_overrides_removed"), 0u) << "an empty list logs nothing";
}

TEST(Setup, WithoutADataFolderNothingIsCreatedAndBootReportsIt) {
  TempDir home;
  SetupOptions options = options_for(home / "never");
  options.resolve_data_dir = [] {
    return zephalt::core::Result<std::filesystem::path>(zephalt::core::fail(
        ZepError(ErrorKind::Filesystem, "data_dir_unavailable", "Zephalt couldn't locate its data folder.")));
  };
  Started s(options, {});
  EXPECT_FALSE(s.state.runtime);
  EXPECT_FALSE(s.state.permissions);
  EXPECT_FALSE(s.services.threads->runtime);
  EXPECT_TRUE(s.services.providers) << "the provider registry exists in every outcome";
  const auto booted = s.boot_answer();
  ASSERT_TRUE(booted);
  EXPECT_EQ((*booted)["startupError"].dump(),
            R"({"category":"filesystem","code":"data_dir_unavailable","message":"Zephalt couldn't locate its data )"
            R"(folder.","retryable":false})");
  EXPECT_FALSE(s.state.paths.data_dir.empty());
  EXPECT_EQ(s.state.paths.log_dir, s.state.paths.data_dir / "logs");
  EXPECT_FALSE(std::filesystem::exists(s.state.paths.log_dir)) << "no log without a data folder";
  EXPECT_FALSE(std::filesystem::exists(s.state.paths.database));
}

}  // namespace

namespace {

// A restore tool renames a copy over the database file while the application runs. A commit asks
// at most once a second whether the file moved: once one finds it, boot reports it as the
// start-up error a damaged file gives, and every command answers that, reads included.
TEST(Setup, ADatabaseReplacedWhileRunningIsWhatBootAndEveryCommandReport) {
  TempDir home;
  Started s(options_for(home / "data"), {});
  ASSERT_TRUE(s.state.runtime);
  const auto database = home / "data" / "zephalt.db";
  std::filesystem::copy_file(database, home / "copy.db");
  std::filesystem::rename(home / "copy.db", database);

  CommandCall update;
  std::optional<std::string> refused;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; !refused && std::chrono::steady_clock::now() < give_up; ++i) {
    update.payload = nlohmann::json{{"patch", {{"theme", i % 2 == 0 ? "dark" : "light"}}}};
    if (auto updated = settings_update(s.state, update); !updated) refused = error_json(updated);
  }
  const std::string expected =
      R"({"category":"database","code":"database_error","message":"Zephalt couldn't read or write its local )"
      R"(database.","retryable":false})";
  ASSERT_EQ(refused, expected);
  const auto booted = s.boot_answer();
  ASSERT_TRUE(booted);
  EXPECT_EQ((*booted)["startupError"].dump(), expected);
  EXPECT_EQ(error_json(settings_get(s.state, CommandCall{})), expected);
}

}  // namespace
