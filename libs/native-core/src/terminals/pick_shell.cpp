/*
 * Chooses one shell from the given list: with a requested id the entry whose id matches exactly,
 * otherwise the first one marked as default, or the first in the list when none is marked.
 */
#include "zephalt/core/terminals/pick_shell.hpp"

#include <algorithm>

namespace zephalt::core::terminals {

Result<pty::ShellInfo> pick_shell(std::span<const pty::ShellInfo> shells,
                                  std::optional<std::string_view> requested_id) {
  const pty::ShellInfo* chosen = nullptr;
  if (!requested_id) {
    auto marked = std::find_if(shells.begin(), shells.end(), [](const pty::ShellInfo& s) { return s.is_default; });
    if (marked != shells.end()) {
      chosen = &*marked;
    } else if (!shells.empty()) {
      chosen = &shells.front();
    }
  } else {
    auto named =
        std::find_if(shells.begin(), shells.end(), [&](const pty::ShellInfo& s) { return s.id == *requested_id; });
    if (named != shells.end()) chosen = &*named;
  }
  // Reached with an empty list or an unknown id; an unknown id does not fall back to the default
  // shell.
  if (chosen == nullptr) {
    return fail(ZepError(ErrorKind::Terminal, "shell_unavailable", "That shell isn't available on this computer."));
  }
  return *chosen;
}

}  // namespace zephalt::core::terminals
