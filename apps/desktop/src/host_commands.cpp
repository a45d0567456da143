/*
 * Answers the page's first commands and brings the window into view. boot reports the app's
 * information with any start-up failure, window_ready shows and focuses the main window, and
 * window_fallback shows a window that is still hidden. A second launch of the app brings the
 * window forward instead.
 */
#include "zephalt/desktop/host_commands.hpp"

#include "zephalt/base/log.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/desktop/command_grant.hpp"

namespace zephalt::desktop {
namespace {

constexpr std::string_view kHostCommandsTarget = "zephalt_desktop_lib";

core::ZepError window_show_failed(core::ZepError cause) {
  return core::ZepError(core::ErrorKind::Internal, "window_show_failed", "Zephalt couldn't show its window.")
      .with_cause(std::move(cause));
}

}  // namespace

CommandResult boot(const AppState& state, const CommandCall& /*call*/) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["info"] = state.info.to_json();
  const auto failure = state.failure();
  // The key is present even without a failure, as null.
  out["startupError"] = failure ? failure->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

CommandResult window_ready(WindowControl& window, const CommandCall& call) {
  // Other webviews are refused before the window is touched.
  if (call.webview_label != kMainWindowLabel) {
    return std::unexpected(core::IpcError{core::ErrorKind::Validation, "unknown_window", "Unknown window.", false});
  }
  ZEP_TRY(logged("window_ready", window.show(), window_show_failed));
  ZEP_TRY(logged("window_ready", window.focus(), window_show_failed));
  return nlohmann::ordered_json(nullptr);
}

bool window_fallback(WindowControl& window) {
  auto visible = window.visible();
  // A failed visibility query counts like a visible window: nothing is shown and the answer is
  // false. True means that showing was attempted, as its result is dropped.
  if (!visible || *visible) return false;
  core::log::warn(kHostCommandsTarget, "window.shown_by_fallback");
  (void)window.show();
  return true;
}

void on_second_instance(WindowControl& window) {
  (void)window.unminimise();
  (void)window.show();
  (void)window.focus();
}

CommandError command_not_found(std::string_view name) { return CommandError::invalid_args(not_found_text(name)); }

}  // namespace zephalt::desktop
