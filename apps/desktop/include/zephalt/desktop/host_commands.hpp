#pragma once
// The host's own commands and window steps: boot, window_ready, the window fallback and a second
// launch. All run on the main thread.

#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/window_control.hpp"

namespace zephalt::desktop {

// The one window's label.
inline constexpr std::string_view kMainWindowLabel = "main";
// How long after set-up the fallback looks whether the page asked for the window.
inline constexpr int kWindowFallbackSeconds = 4;

// None: {"info": the application information, "startupError": the kept start-up error or null}.
[[nodiscard]] CommandResult boot(const AppState& state, const CommandCall& call);

// None: shows and focuses the window, answers null. A caller other than the window "main":
// "unknown_window" (Validation) "Unknown window.", not logged. A failed show or focus:
// "window_show_failed" (Internal) "Zephalt couldn't show its window.", logged as a failed command.
[[nodiscard]] CommandResult window_ready(WindowControl& window, const CommandCall& call);

// The fallback's single look: when the window is still hidden, logs WARN "window.shown_by_fallback"
// and shows it (without focus); a failing query or show is ignored. True when it showed the window.
bool window_fallback(WindowControl& window);

// A later launch of the application: un-minimise, show and focus, each failure ignored.
void on_second_instance(WindowControl& window);

// The host's text for a name no command or facility answers: "Command <name> not found", or for
// a host facility "plugin <facility> not found".
[[nodiscard]] CommandError command_not_found(std::string_view name);

}  // namespace zephalt::desktop
