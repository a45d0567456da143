/*
 * Cuts the kernel release reported by uname down to its leading dotted number.
 */
#include "platform/os_info.hpp"

#include <sys/utsname.h>

#include <string_view>

namespace zephalt::desktop::platform {

std::optional<std::string> os_version() {
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  // "6.1.0-18-amd64" -> "6.1.0": the dotted numbers at the start.
  const std::string_view release(name.release);
  std::size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  while (end > 0 && release[end - 1] == '.') --end;
  // A release that doesn't begin with a digit leaves nothing, and a trailing dot is dropped, so
  // "6.1.-rc" gives "6.1".
  if (end == 0) return std::nullopt;
  return std::string(release.substr(0, end));
}

}  // namespace zephalt::desktop::platform
