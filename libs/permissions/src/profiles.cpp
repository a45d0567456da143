/*
 * Works out what each scope gets under a permission mode and builds profiles from that, from two
 * fixed tables and from rows in the database. Mode defaults and fixed tables take the same route:
 * pairs of scope and effect positions, which rules_from_table turns into rules without a matcher.
 * Database rows are copied out first and parsed afterwards, and a row that doesn't parse is logged
 * and left out. The JSON list holds the built-in profiles first, then the custom ones.
 */
#include "zephalt/permissions/profiles.hpp"

#include <algorithm>

#include "zephalt/base/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/matching.hpp"

namespace zephalt::permissions {
namespace {

constexpr std::string_view kProfileStoreTarget = "zephalt_permissions::store";

// Tables hold enum positions as bytes, and rules_from_table casts them back without a range check,
// so table entries should be made through pos and eff.
constexpr std::uint8_t pos(Scope scope) { return static_cast<std::uint8_t>(scope); }
constexpr std::uint8_t eff(RuleEffect effect) { return static_cast<std::uint8_t>(effect); }

using S = Scope;
using R = RuleEffect;

// The size is written out: a twentieth row won't compile, but a missing row would leave a
// value-initialised entry at the end. The same goes for the table below.
constexpr std::array<RuleTableEntry, 19> kCodeReviewer{{
    {pos(S::FilesystemRead), eff(R::Allow)},
    {pos(S::FilesystemWrite), eff(R::Deny)},
    {pos(S::FilesystemOutsideWorkspace), eff(R::Ask)},
    {pos(S::TerminalReadOnly), eff(R::Allow)},
    {pos(S::TerminalExecute), eff(R::Ask)},
    {pos(S::PackageInstall), eff(R::Deny)},
    {pos(S::GitRead), eff(R::Allow)},
    {pos(S::GitCommit), eff(R::Deny)},
    {pos(S::GitPush), eff(R::Never)},
    {pos(S::NetworkDocs), eff(R::Allow)},
    {pos(S::NetworkOther), eff(R::Ask)},
    {pos(S::BrowserNavigate), eff(R::Ask)},
    {pos(S::BrowserInteract), eff(R::Ask)},
    {pos(S::CredentialsAccess), eff(R::Deny)},
    {pos(S::MessagingSend), eff(R::Ask)},
    {pos(S::DeployProduction), eff(R::Never)},
    {pos(S::CloudModify), eff(R::Never)},
    {pos(S::BillingSpend), eff(R::Never)},
    {pos(S::Destructive), eff(R::Never)},
}};

// Looser than the reviewer for writes, commits, installs and commands, but not throughout:
// MessagingSend is Never here and Ask there.
constexpr std::array<RuleTableEntry, 19> kLocalBuilder{{
    {pos(S::FilesystemRead), eff(R::Allow)},
    {pos(S::FilesystemWrite), eff(R::Allow)},
    {pos(S::FilesystemOutsideWorkspace), eff(R::Ask)},
    {pos(S::TerminalReadOnly), eff(R::Allow)},
    {pos(S::TerminalExecute), eff(R::Allow)},
    {pos(S::PackageInstall), eff(R::Ask)},
    {pos(S::GitRead), eff(R::Allow)},
    {pos(S::GitCommit), eff(R::Allow)},
    {pos(S::GitPush), eff(R::Ask)},
    {pos(S::NetworkDocs), eff(R::Allow)},
    {pos(S::NetworkOther), eff(R::Ask)},
    {pos(S::BrowserNavigate), eff(R::Allow)},
    {pos(S::BrowserInteract), eff(R::Ask)},
    {pos(S::CredentialsAccess), eff(R::Ask)},
    {pos(S::MessagingSend), eff(R::Never)},
    {pos(S::DeployProduction), eff(R::Never)},
    {pos(S::CloudModify), eff(R::Never)},
    {pos(S::BillingSpend), eff(R::Never)},
    {pos(S::Destructive), eff(R::Ask)},
}};

bool is_one_of(Scope scope, std::initializer_list<Scope> scopes) {
  return std::ranges::find(scopes, scope) != scopes.end();
}

}  // namespace

Effect default_effect(PermissionMode mode, Scope scope) noexcept {
  // Tested before the mode, so these three scopes are allowed even in Plan.
  if (is_one_of(scope, {S::FilesystemRead, S::GitRead, S::TerminalReadOnly})) return Effect::Allow;
  switch (mode) {
    // Plan asks for the scopes listed and denies the rest; FilesystemWrite, for example, gets
    // Deny.
    case PermissionMode::Plan:
      return is_one_of(scope, {S::FilesystemOutsideWorkspace, S::NetworkDocs, S::NetworkOther, S::BrowserNavigate,
                               S::CredentialsAccess})
                 ? Effect::Ask
                 : Effect::Deny;
    case PermissionMode::Approve:
    case PermissionMode::Custom:
      return Effect::Ask;
    case PermissionMode::Auto:
      // Comes before the allow list so that it wins: a never-grantable scope asks even if it is
      // also named below.
      if (is_never_grantable(scope)) return Effect::Ask;
      return is_one_of(scope,
                       {S::FilesystemWrite, S::TerminalExecute, S::GitCommit, S::NetworkDocs, S::BrowserNavigate})
                 ? Effect::Allow
                 : Effect::Ask;
    // The list works the other way round from Auto's: it names the scopes that still ask, and a
    // scope missing from it is allowed. GitPush asks, PackageInstall doesn't.
    case PermissionMode::Bypass:
      return is_one_of(scope, {S::GitPush, S::MessagingSend, S::DeployProduction, S::CloudModify, S::BillingSpend,
                               S::FilesystemOutsideWorkspace, S::CredentialsAccess})
                 ? Effect::Ask
                 : Effect::Allow;
  }
  // Reached only when mode holds a value that no case names; asking is the fallback.
  return Effect::Ask;
}

std::string_view display_name(PermissionMode mode) noexcept {
  // The names follow the order of PermissionMode, since the mode's position is the index. A
  // position of 5 or more gives an empty view.
  constexpr std::array<std::string_view, 5> kNames{"Plan", "Approve", "Auto", "Bypass", "Custom"};
  const auto index = static_cast<std::size_t>(mode);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::vector<PermissionRule> rules_from_table(std::span<const RuleTableEntry> table) {
  std::vector<PermissionRule> rules;
  rules.reserve(table.size());
  for (const auto& [scope, effect] : table) {
    rules.push_back(PermissionRule{static_cast<Scope>(scope), static_cast<RuleEffect>(effect), std::nullopt});
  }
  return rules;
}

// Spells the mode's defaults out as one rule per scope, so the profile carries a full rule set as
// well as its base mode.
PermissionProfile mode_profile(std::string_view id, std::string_view name, PermissionMode mode) {
  std::vector<RuleTableEntry> table;
  for (Scope scope : enum_values<Scope>()) {
    // Effect and RuleEffect share their first three positions.
    table.emplace_back(pos(scope), static_cast<std::uint8_t>(default_effect(mode, scope)));
  }
  return PermissionProfile{std::string(id), std::string(name), rules_from_table(table), true, mode};
}

std::vector<PermissionProfile> builtin_profiles() {
  std::vector<PermissionProfile> profiles;
  profiles.push_back(mode_profile("builtin.plan", "Plan", PermissionMode::Plan));
  profiles.push_back(mode_profile("builtin.approve", "Approve", PermissionMode::Approve));
  profiles.push_back(mode_profile("builtin.auto", "Auto", PermissionMode::Auto));
  profiles.push_back(mode_profile("builtin.bypass", "Bypass", PermissionMode::Bypass));
  profiles.push_back(PermissionProfile{"builtin.code_reviewer", "Code Reviewer", rules_from_table(kCodeReviewer), true,
                                       PermissionMode::Custom});
  profiles.push_back(PermissionProfile{"builtin.local_builder", "Local Builder", rules_from_table(kLocalBuilder), true,
                                       PermissionMode::Custom});
  return profiles;
}

std::optional<PermissionProfile> builtin_profile(std::string_view id) {
  // The temporary vector lives until the loop ends, so the matching profile can be moved out of it
  // rather than copied.
  for (PermissionProfile& profile : builtin_profiles()) {
    if (profile.id == id) return std::move(profile);
  }
  return std::nullopt;
}

core::Result<std::vector<PermissionProfile>> custom_profiles(core::CoreRuntime& core) {
  struct Row {
    std::string id, name, base_mode, rules;
  };
  std::vector<Row> rows;
  {
    // The inner block ends db's lifetime before any parsing or logging; only plain strings leave
    // it.
    auto db = core.lock_db();
    rows = ZEP_TRY(db->query_all(
        "SELECT id, name, base_mode, rules FROM permission_profiles ORDER BY name", {},
        [](const core::Row& row) -> core::Result<Row> {
          return Row{ZEP_TRY(row.text(0)), ZEP_TRY(row.text(1)), ZEP_TRY(row.text(2)), ZEP_TRY(row.text(3))};
        }));
  }
  std::vector<PermissionProfile> profiles;
  for (Row& row : rows) {
    auto mode = name_from_column<PermissionMode>(row.base_mode);
    // When the mode is bad the rules aren't parsed; the mode's error fills in, so the test below
    // covers both.
    auto rules = mode ? from_json<std::vector<PermissionRule>>(row.rules)
                      : core::Result<std::vector<PermissionRule>>(std::unexpected(mode.error()));
    if (!mode || !rules) {
      // One bad row doesn't fail the whole list. Only its id is logged, not the stored rules.
      core::log::warn(kProfileStoreTarget, "permissions.profile_invalid", {{"profile_id", row.id}});
      continue;
    }
    profiles.push_back(PermissionProfile{std::move(row.id), std::move(row.name), std::move(*rules), false, *mode});
  }
  return profiles;
}

nlohmann::ordered_json profile_json(const PermissionProfile& profile) {
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const PermissionRule& rule : profile.rules) {
    // Each inner pair starts with a string, which makes nlohmann build an object here. The matcher
    // key is present even without a matcher, with null as its value.
    rules.push_back({{"scope", enum_name(rule.scope)},
                     {"effect", enum_name(rule.effect)},
                     {"matcher", rule.matcher ? nlohmann::ordered_json(*rule.matcher) : nlohmann::ordered_json()}});
  }
  return nlohmann::ordered_json{{"id", profile.id},
                                {"name", profile.name},
                                {"mode", enum_name(profile.base_mode)},
                                {"rules", std::move(rules)},
                                {"builtin", profile.builtin}};
}

core::Result<nlohmann::ordered_json> list_profiles_json(core::CoreRuntime& core) {
  std::vector<PermissionProfile> profiles = builtin_profiles();
  // Custom profiles arrive sorted by name from the query and keep that order after the built-in
  // ones; a failed query fails the whole list.
  for (PermissionProfile& profile : ZEP_TRY(custom_profiles(core))) profiles.push_back(std::move(profile));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PermissionProfile& profile : profiles) list.push_back(profile_json(profile));
  return list;
}

}  // namespace zephalt::permissions
