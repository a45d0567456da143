#pragma once
// Starting a named background thread.

#include <functional>
#include <string_view>

#include "zephalt/base/error.hpp"

namespace zephalt::threads::platform {

// Starts a detached thread running `body`. The name is kept whole for the logs; the system's
// thread name is its shortest form that fits. The system's refusal is an IoError.
[[nodiscard]] core::Result<void> spawn_detached(std::string_view name, std::string_view short_name,
                                                std::function<void()> body);

}  // namespace zephalt::threads::platform
