/*
 * Removes a variable from the process environment, reporting failures as text.
 */
#include "platform/process_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zephalt::desktop::platform {

std::expected<void, std::string> remove_env_var(const std::string& name) {
  // c_str() would end at the NUL, so "A\0B" would remove A.
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string("the name contains a NUL character"));
  if (::unsetenv(name.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace zephalt::desktop::platform
