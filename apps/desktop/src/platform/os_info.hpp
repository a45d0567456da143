#pragma once
// What the operating system says about itself.

#include <optional>
#include <string>

namespace zephalt::desktop::platform {

// The running system's version as "major.minor.patch" (the leading numbers of the kernel release),
// or nothing when the system gives none.
[[nodiscard]] std::optional<std::string> os_version();

}  // namespace zephalt::desktop::platform
