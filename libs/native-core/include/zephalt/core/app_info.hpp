#pragma once
// What the application says about itself: its version, release channel, platform and architecture.

#include <string>
#include <string_view>

#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

// The platform value this build reports.
inline constexpr std::string_view kPlatformName = "linux";

struct AppInfo {
  std::string version;
  ReleaseChannel channel = ReleaseChannel::Beta;
  std::string platform;  // "linux"
  std::string arch;      // as the kernel names the machine, e.g. "x86_64"

  // The information of this build for a version text and a channel.
  [[nodiscard]] static AppInfo current(std::string_view version, ReleaseChannel channel);
};

}  // namespace zephalt::core
