#pragma once
// The desktop host on GTK 3 and WebKitGTK: the application (single instance), the window "main",
// its web view on the application's own scheme, the command bridge with the invoke key and the
// grant check, the page channels, the navigation policy and the theme.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/desktop/assets.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/folder_picker.hpp"

namespace zephalt::desktop {

// What a program built on the host adds: used by the test host only.
struct HostExtras {
  // Further command names granted to the window "main".
  std::vector<std::string_view> granted;
  // Answers a command of `granted`; nothing passes the call on to the dispatcher.
  std::function<std::optional<CommandResult>(std::string_view name, const CommandCall& call)> commands;
  // Told of the host's steps: "window_shown", "second_instance", and the fallback's look:
  // "shown_by_fallback" or "fallback_not_needed".
  std::function<void(std::string_view step)> on_step;
  // Given, once the view exists, a function that evaluates a script in the page: callable from any
  // thread, each script evaluated on the main loop in the order given, bypassing the channels.
  std::function<void(std::function<void(std::string)>)> on_view_ready;
  // Answers the folder picker in place of the system's dialog.
  std::shared_ptr<FolderPicker> picker;
  // Allow a WebDriver session to drive the window (started with "--automation").
  bool automation = false;
  // Show a window the page never asked for a few seconds after set-up.
  bool window_fallback = true;
};

// Runs the application: answers the process's exit code when the event loop ends (or at once, 0,
// in a second instance). `removed_env` are the names the entry removed from the environment.
[[nodiscard]] int run_host(const AssetTable& assets, std::vector<std::string> removed_env, HostExtras extras = {});

}  // namespace zephalt::desktop
