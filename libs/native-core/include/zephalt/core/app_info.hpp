#pragma once
// What the application says about itself: its version, release channel, platform and architecture,
// and which of the product's surfaces this build has and shows.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

// The platform value this build reports.
inline constexpr std::string_view kPlatformName = "linux";

enum class SurfaceState : std::uint8_t { Available, Preview, Gated };
ZEP_ENUM_NAMES(SurfaceState, "available", "preview", "gated");

enum class SurfaceId : std::uint8_t {
  Dashboard,
  Tobrenix,
  Code,
  Threads,
  Agents,
  Missions,
  Automations,
  Skills,
  Plugins,
  Memory,
  Providers,
  Settings,
};
ZEP_ENUM_NAMES(SurfaceId, "dashboard", "tobrenix", "code", "threads", "agents", "missions", "automations", "skills",
               "plugins", "memory", "providers", "settings");

struct SurfaceFlag {
  SurfaceId id = SurfaceId::Dashboard;
  SurfaceState state = SurfaceState::Gated;
  bool visible = false;
};

// The state of each surface in this build, in surface order.
[[nodiscard]] SurfaceState surface_state(SurfaceId id) noexcept;
// Available: always; preview: on "beta" and "development"; gated: on "development" only.
[[nodiscard]] bool surface_visible(SurfaceState state, ReleaseChannel channel) noexcept;

struct AppInfo {
  std::string name = "Zephalt";
  std::string version;
  ReleaseChannel channel = ReleaseChannel::Beta;
  std::string platform;  // "linux"
  std::string arch;      // as the kernel names the machine, e.g. "x86_64"
  // All twelve surfaces in surface order, also the hidden ones.
  std::vector<SurfaceFlag> surfaces;

  // The information of this build for a version text and a channel.
  [[nodiscard]] static AppInfo current(std::string_view version, ReleaseChannel channel);

  // {"name", "version", "channel", "platform", "arch", "flags": {"surfaces": [{"id", "state", "visible"}]}}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace zephalt::core
