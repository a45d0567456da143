#pragma once
// Does a rule cover a request for a scope, and has the user already granted this very request.
// Pure: works on the assessment and records already in memory.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

enum class RuleMatch : std::uint8_t {
  Match,
  NoMatch,
  // The rule has a matcher but the request offers nothing to compare it with.
  Undecided,
};

// One standing grant as evaluation reads it.
struct PermissionGrant {
  std::string id;
  GrantKind kind = GrantKind::Thread;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::vector<Scope> scopes;
  std::string fingerprint;
  std::optional<std::string> matcher;
  std::optional<std::int64_t> expires_at_ms;  // none: never expires

  // Live while `now_ms` is before the expiry; a grant expiring exactly now has expired.
  [[nodiscard]] bool live_at(std::int64_t now_ms) const noexcept;
  bool operator==(const PermissionGrant&) const = default;
};

// No thread, workspace or rule grant ever allows these.
inline constexpr std::array<Scope, 8> kNeverGrantableScopes{
    Scope::FilesystemOutsideWorkspace, Scope::GitPush,     Scope::CredentialsAccess, Scope::MessagingSend,
    Scope::DeployProduction,           Scope::CloudModify, Scope::BillingSpend,      Scope::Destructive};
// An allow rule covers these only with a matcher that is not blank.
inline constexpr std::array<Scope, 5> kOutsideComputerScopes{
    Scope::GitPush, Scope::MessagingSend, Scope::DeployProduction, Scope::CloudModify, Scope::BillingSpend};
[[nodiscard]] bool is_never_grantable(Scope scope) noexcept;
[[nodiscard]] bool is_outside_computer(Scope scope) noexcept;

// Whether the rule covers the request for the scope.
[[nodiscard]] RuleMatch rule_matches(const PermissionRule& rule, Scope scope, const ActionAssessment& assessment);
// Path components against pattern components: "**" any number of components, "*" any run and "?"
// one character inside one component. Runs in time proportional to pattern times subject.
[[nodiscard]] bool glob_matches(std::span<const std::string> pattern, std::span<const std::string> subject);
// The pattern's words begin the subject (ASCII letters compared without case).
[[nodiscard]] bool command_prefix_matches(std::string_view subject, std::string_view pattern);
// The allow rules of a live rule grant (one per scope, with its matcher); empty for other grants.
[[nodiscard]] std::vector<PermissionRule> rule_grant_rules(const PermissionGrant& grant, std::int64_t now_ms);
// Whether a live thread or workspace grant of this thread and workspace allows exactly this request
// (same fingerprint) for the scope. Never for an opaque or not grantable assessment, never for a
// scope that is never grantable.
[[nodiscard]] bool find_matching_grant(Scope scope, const ActionAssessment& assessment, const NormalizedAction& action,
                                       std::span<const PermissionGrant> grants, std::int64_t now_ms);

}  // namespace zephalt::permissions
