#pragma once
// A started core on a fresh data folder with the host's shared states around it, and calls as a
// page would make them.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/core_harness.hpp"
#include "support/fake_channel.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/terminal_views.hpp"

namespace zephalt::testing {

struct DesktopHarness {
  DesktopHarness();
  // Stops the shells the test left running and waits until their ends have been handled.
  ~DesktopHarness();
  DesktopHarness(const DesktopHarness&) = delete;
  DesktopHarness& operator=(const DesktopHarness&) = delete;

  // A call from the web view `label` with these JSON arguments.
  [[nodiscard]] desktop::CommandCall call(nlohmann::json args = nlohmann::json::object(), std::string label = "main");
  // A folder under the temporary folder, opened as a workspace; gives its id.
  [[nodiscard]] std::string add_workspace(const std::string& name);
  [[nodiscard]] core::CoreRuntime& core() { return *state.runtime; }
  [[nodiscard]] std::int64_t count(const std::string& sql);

  TempDir dir;
  desktop::AppState state;
  desktop::TerminalViews views;
  FakeChannelResolver channels;
};

// An answer's JSON text, or the error's page form, for messages of failed expectations.
[[nodiscard]] std::string describe(const desktop::CommandResult& result);

}  // namespace zephalt::testing
