#pragma once
// Changing the process's own environment.

#include <expected>
#include <string>

namespace zephalt::desktop::platform {

// Removes the variable; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_env_var(const std::string& name);

}  // namespace zephalt::desktop::platform
