#pragma once
// Routes a granted call to its command until the full dispatcher lands: "boot", "window_ready",
// the window's theme and the command functions that answer without waiting. Every other name
// answers the host's "not found" text. Runs on the main thread.

#include <optional>
#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/terminal_views.hpp"

namespace zephalt::desktop {

// The window operations a command may ask for.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Un-minimises, shows and focuses the window.
  virtual void show() = 0;
  // Dark or light frame; nothing: follow the system.
  virtual void set_theme(std::optional<bool> dark) = 0;
};

// A call whose command exists but whose handler is not part of this build, or a host facility
// that is not offered, answers this text.
[[nodiscard]] CommandError command_not_found(std::string_view name);

[[nodiscard]] CommandResult dispatch_standin(std::string_view name, const CommandCall& call, AppState& state,
                                             TerminalViews& views, WindowControl& window);

}  // namespace zephalt::desktop
