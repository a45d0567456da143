#pragma once
// Claude Code enforces permissions itself: each permission mode becomes the tool's own options, a
// fixed list of deny rules, and the summary and notes the page shows.

#include <string>
#include <vector>

#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::providers::claude {

// The tool's permission options for a mode.
[[nodiscard]] std::vector<std::string> claude_mode_args(core::PermissionMode mode);
// The deny rules for a mode, in the order they go after "--disallowedTools".
[[nodiscard]] std::vector<std::string> claude_deny_rules(core::PermissionMode mode);
// The one-line summary of a mode's options shown to the user.
[[nodiscard]] std::string claude_provider_setting(core::PermissionMode mode);
[[nodiscard]] ProviderCapabilities claude_capabilities();

}  // namespace zephalt::providers::claude
