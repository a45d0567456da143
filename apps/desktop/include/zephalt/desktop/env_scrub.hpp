#pragma once
// The first thing the process does: remove from its own environment every inherited variable that
// could redirect, reconfigure or instrument the web view, before any thread or window exists.

#include <string>
#include <string_view>
#include <vector>

namespace zephalt::desktop {

// The variable kept for a test run driven by WebDriver (started with "--automation").
inline constexpr std::string_view kInspectorServerVariable = "WEBKIT_INSPECTOR_SERVER";

struct ScrubOptions {
  // Keep kInspectorServerVariable: only test builds started with "--automation" set this.
  bool keep_inspector_server = false;
};

// True when the name, its ASCII letters upper-cased, begins with "WEBVIEW2_", "COREWEBVIEW2_" or
// "WEBKIT_INSPECTOR", or equals "WEBKIT_INJECTED_BUNDLE_PATH" or
// "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS". Non-ASCII characters are never folded.
[[nodiscard]] bool is_webview_override(std::string_view name, const ScrubOptions& options = {});

// The names among `names` that are overrides, in their order and spelling.
[[nodiscard]] std::vector<std::string> webview_overrides(const std::vector<std::string>& names,
                                                         const ScrubOptions& options = {});

// Reads the whole environment, then removes every override from it, in the environment's order,
// and answers their names (invalid UTF-8 repaired). A removal the system refuses ends the process
// with a message naming the variable on standard error. Call only while the process has one thread.
[[nodiscard]] std::vector<std::string> scrub_environment(const ScrubOptions& options = {});

}  // namespace zephalt::desktop
