/*
 * Finds the environment variables that could reconfigure the webview and removes them from the
 * process. scrub_environment reads all the names, lets webview_overrides pick those that
 * is_webview_override recognises, and unsets them one by one. A removal that fails ends the
 * process, so a normal return means each chosen name was removed. The returned names are for
 * reporting, since they may have been repaired to valid UTF-8.
 */
#include "zephalt/desktop/env_scrub.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/process_env.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::desktop {
namespace {

// These must be written in capitals: starts_with_folded raises only the letters of the tested
// name, so a lower-case entry would match nothing.
constexpr std::array<std::string_view, 3> kOverridePrefixes{"WEBVIEW2_", "COREWEBVIEW2_", "WEBKIT_INSPECTOR"};
// Whole names: the first loads code into the web process, the second turns its sandbox off.
constexpr std::array<std::string_view, 2> kOverrideNames{"WEBKIT_INJECTED_BUNDLE_PATH",
                                                         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};

// Compares `name` (ASCII letters taken as capitals) with `upper` over upper's length.
bool starts_with_folded(std::string_view name, std::string_view upper) {
  if (name.size() < upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

bool is_webview_override(std::string_view name, const ScrubOptions& options) {
  // Tested before the prefixes, because the first prefix that matches returns true. The comparison
  // is exact in case, unlike the ones below.
  if (options.keep_inspector_server && name == kInspectorServerVariable) return false;
  for (std::string_view prefix : kOverridePrefixes) {
    if (starts_with_folded(name, prefix)) return true;
  }
  for (std::string_view whole : kOverrideNames) {
    // Equal length turns the prefix test into a whole-name test, so a longer name that merely
    // begins this way is kept.
    if (name.size() == whole.size() && starts_with_folded(name, whole)) return true;
  }
  return false;
}

std::vector<std::string> webview_overrides(const std::vector<std::string>& names, const ScrubOptions& options) {
  std::vector<std::string> found;
  found.reserve(4);
  for (const std::string& name : names) {
    if (is_webview_override(name, options)) found.push_back(name);
  }
  return found;
}

std::vector<std::string> scrub_environment(const ScrubOptions& options) {
  // The whole environment is read before the first removal.
  std::vector<std::string> removed = webview_overrides(core::platform::env_names(), options);
  for (const std::string& name : removed) {
    if (auto unset = platform::remove_env_var(name); !unset) {
      const std::string line = "Zephalt could not remove the environment variable \"" + core::to_valid_utf8(name) +
                               "\": " + unset.error() + "\n";
      std::fputs(line.c_str(), stderr);
      std::abort();
    }
  }
  // Done only after the removals, which need each name exactly as the environment spelled it.
  for (std::string& name : removed) core::make_valid_utf8(name);
  return removed;
}

}  // namespace zephalt::desktop
