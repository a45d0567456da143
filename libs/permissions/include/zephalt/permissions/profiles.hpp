#pragma once
// Permission modes as fixed tables, the built-in profiles and the Custom profiles stored by the user.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::permissions {

struct PermissionProfile {
  std::string id;
  std::string name;
  std::vector<PermissionRule> rules;  // evaluation takes the first rule that applies
  bool builtin = false;
  PermissionMode base_mode = PermissionMode::Custom;

  bool operator==(const PermissionProfile&) const = default;
};

// What a mode does with a scope when nothing else decides. Custom equals approve.
[[nodiscard]] Effect default_effect(PermissionMode mode, Scope scope) noexcept;
// "Plan", "Approve", "Auto", "Bypass", "Custom".
[[nodiscard]] std::string_view display_name(PermissionMode mode) noexcept;

// One (scope position, effect position) pair of a fixed rule table.
using RuleTableEntry = std::pair<std::uint8_t, std::uint8_t>;
[[nodiscard]] std::vector<PermissionRule> rules_from_table(std::span<const RuleTableEntry> table);
// The mode's table written out as 19 rules without matchers.
[[nodiscard]] PermissionProfile mode_profile(std::string_view id, std::string_view name, PermissionMode mode);
// builtin.plan, builtin.approve, builtin.auto, builtin.bypass, builtin.code_reviewer, builtin.local_builder.
[[nodiscard]] std::vector<PermissionProfile> builtin_profiles();
// The built-in profile with exactly this id.
[[nodiscard]] std::optional<PermissionProfile> builtin_profile(std::string_view id);
// The stored Custom profiles, by name; a row whose mode or rules don't read is skipped with a WARN.
// Takes the connection lock itself.
[[nodiscard]] core::Result<std::vector<PermissionProfile>> custom_profiles(core::CoreRuntime& core);

// {"id", "name", "mode", "rules": [{"scope", "effect", "matcher"}], "builtin"}.
[[nodiscard]] nlohmann::ordered_json profile_json(const PermissionProfile& profile);
// The built-in profiles followed by the stored ones, as the front end lists them.
[[nodiscard]] core::Result<nlohmann::ordered_json> list_profiles_json(core::CoreRuntime& core);

}  // namespace zephalt::permissions
