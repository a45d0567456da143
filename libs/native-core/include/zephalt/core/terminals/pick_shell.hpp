#pragma once
// Choosing the shell for a new or restarted terminal from the list detected at start-up.

#include <optional>
#include <span>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/pty/shells.hpp"

namespace zephalt::core::terminals {

// With no id: the entry marked default, else the first. With an id: the entry with exactly that id
// (case-sensitive), never a fallback. Fails with "shell_unavailable".
[[nodiscard]] Result<pty::ShellInfo> pick_shell(std::span<const pty::ShellInfo> shells,
                                                std::optional<std::string_view> requested_id);

}  // namespace zephalt::core::terminals
