#pragma once
// The fixed description of the application: identity, the one window, the content security policy
// of every page the host serves. Constant data; nothing is read at run time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zephalt/core/setup.hpp"

namespace zephalt::desktop {

inline constexpr std::string_view kProductName = "Zephalt";
inline constexpr std::string_view kExecutableName = "zephalt";
inline constexpr std::string_view kAppVersion = "0.1.1";
inline constexpr std::string_view kAppIdentifier = core::kAppIdentifier;
inline constexpr std::string_view kPackageName = "zephalt-desktop";
inline constexpr std::string_view kPackageDescription =
    "Zephalt, a desktop application shell for running coding agents.";

// The scheme and origin of the application's own pages.
inline constexpr std::string_view kAppScheme = "zephalt";
inline constexpr std::string_view kAppOrigin = "zephalt://localhost";
// The origin under which the page-side library posts command calls.
inline constexpr std::string_view kCommandChannelOrigin = "http://ipc.localhost";

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// The settings of the main window that the system sets or relies on.
struct WindowConfig {
  std::string_view label;
  bool create_at_start;
  std::string_view page;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool centred;
  bool visible;
  Rgba background;
  bool resizable, maximizable, minimizable, closable, decorations;
  bool focus;
  bool file_drop;
  bool zoom_hotkeys;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .create_at_start = true,
    .page = "index.html",
    .title = "Zephalt",
    .width = 1360,
    .height = 860,
    .min_width = 960,
    .min_height = 620,
    .centred = true,
    .visible = false,
    .background = Rgba{5, 8, 15, 255},
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .focus = true,
    .file_drop = true,
    .zoom_hotkeys = false,
};

// The ten directives of the policy, sorted by name.
[[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> csp_directives();

// The policy as a header value ("name sources; name sources"), with `extra_script_sources` added
// to "script-src" after its own sources.
[[nodiscard]] std::string csp_header(std::span<const std::string> extra_script_sources);

}  // namespace zephalt::desktop
