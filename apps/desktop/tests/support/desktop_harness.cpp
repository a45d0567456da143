#include "support/desktop_harness.hpp"

#include <cstdlib>

#include "zephalt/core/workspaces.hpp"

namespace zephalt::testing {

DesktopHarness::DesktopHarness() {
  auto started = start_test_core(dir / "data");
  if (!started) std::abort();
  state.runtime = std::move(started).value();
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
