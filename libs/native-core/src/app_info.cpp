#include "zephalt/core/app_info.hpp"

#include "zephalt/core/platform/host.hpp"

namespace zephalt::core {

AppInfo AppInfo::current(std::string_view version, ReleaseChannel channel) {
  return AppInfo{std::string(version), channel, std::string(kPlatformName), platform::machine_arch()};
}

}  // namespace zephalt::core
