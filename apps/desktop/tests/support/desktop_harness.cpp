#include "support/desktop_harness.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "zephalt/base/platform/host.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::testing {

namespace {

// The shells of the test core: sh (the default) and bash, both found on the system folders. The
// user's own start-up files play no part: sh reads none, and bash is never the default here.
pty::ShellLookup test_shells() {
  pty::ShellLookup lookup;
  lookup.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return std::string("/usr/bin:/bin");
    return std::nullopt;
  };
  lookup.account_shell = []() -> std::optional<std::string> { return std::string("/bin/sh"); };
  return lookup;
}

}  // namespace

DesktopHarness::DesktopHarness() {
  const auto data = dir / "data";
  if (!core::create_data_dir(data)) std::abort();
  auto locked = core::platform::lock_instance_file(data / core::kLockFileName);
  if (!locked) std::abort();
  auto conn = core::open_database(data / core::kDatabaseFileName);
  if (!conn) std::abort();
  auto report = core::run_migrations(*conn, data / "backups");
  if (!report || !core::set_wal_journal(*conn)) std::abort();
  auto started =
      core::CoreRuntime::start(core::CoreConfig::for_data_dir(data, "1.4.2-test", core::ReleaseChannel::Beta),
                               std::move(*conn), std::move(locked->file), *report, test_shells());
  if (!started) std::abort();
  state.runtime = std::move(started).value();
}

DesktopHarness::~DesktopHarness() {
  // The permission engine holds the core too; it goes first so the core can be seen released.
  state.permissions.reset();
  if (state.runtime) {
    EXPECT_TRUE(stop_shells_and_settle(state.runtime)) << "a shell of the test did not end in time";
  }
}

desktop::CommandCall DesktopHarness::call(nlohmann::json args, std::string label) {
  desktop::CommandCall out;
  out.webview_label = std::move(label);
  out.payload = std::move(args);
  out.channels = &channels;
  return out;
}

std::string DesktopHarness::add_workspace(const std::string& name) {
  const auto folder = dir / "projects" / name;
  std::filesystem::create_directories(folder);
  auto opened = core::open_workspace(core(), folder);
  if (!opened) std::abort();
  return opened->id;
}

std::int64_t DesktopHarness::count(const std::string& sql) {
  auto db = core().lock_db();
  return db->query_one(sql, {}, [](const core::Row& row) { return row.int64(0); }).value();
}

std::string describe(const desktop::CommandResult& result) {
  return result ? result->dump() : result.error().to_json().dump();
}

}  // namespace zephalt::testing
