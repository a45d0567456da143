/*
 * Builds the description of the running application and turns it into JSON. AppInfo::current gives
 * each surface a state from one fixed switch, then works out visibility from that state and the
 * release channel. Both results are stored in the surface list, and to_json writes them out
 * without working them out again, so a change of channel needs a new call to current.
 */
#include "zephalt/core/app_info.hpp"

#include "zephalt/base/platform/host.hpp"

namespace zephalt::core {

SurfaceState surface_state(SurfaceId id) noexcept {
  switch (id) {
    case SurfaceId::Dashboard:
    case SurfaceId::Code:
    case SurfaceId::Threads:
    case SurfaceId::Providers:
    case SurfaceId::Settings:
      return SurfaceState::Available;
    // A surface not listed above lands here, so a new SurfaceId stays hidden outside the
    // development channel until it gets its own case.
    default:
      return SurfaceState::Gated;
  }
}

bool surface_visible(SurfaceState state, ReleaseChannel channel) noexcept {
  switch (state) {
    case SurfaceState::Available:
      return true;
    case SurfaceState::Preview:
      return channel != ReleaseChannel::Stable;
    case SurfaceState::Gated:
      return channel == ReleaseChannel::Development;
  }
  return false;
}

AppInfo AppInfo::current(std::string_view version, ReleaseChannel channel) {
  AppInfo info;
  info.version = std::string(version);
  info.channel = channel;
  info.platform = std::string(kPlatformName);
  info.arch = platform::machine_arch();
  constexpr std::size_t kSurfaces = EnumNames<SurfaceId>::names.size();
  info.surfaces.reserve(kSurfaces);
  // Walks positions in the name table, so the table must hold its names in enumerator order.
  for (std::size_t i = 0; i < kSurfaces; ++i) {
    const auto id = static_cast<SurfaceId>(i);
    const SurfaceState state = surface_state(id);
    info.surfaces.push_back(SurfaceFlag{id, state, surface_visible(state, channel)});
  }
  return info;
}

nlohmann::ordered_json AppInfo::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SurfaceFlag& flag : surfaces) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = std::string(enum_name(flag.id));
    item["state"] = std::string(enum_name(flag.state));
    item["visible"] = flag.visible;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["version"] = version;
  out["channel"] = std::string(enum_name(channel));
  out["platform"] = platform;
  out["arch"] = arch;
  out["flags"] = nlohmann::ordered_json{{"surfaces", std::move(list)}};
  return out;
}

}  // namespace zephalt::core
